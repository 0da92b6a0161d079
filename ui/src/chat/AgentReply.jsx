// A reply of the agent: its texts, reasonings and notes in order, each tool call as one line
// (what runs, the model's description after it) that opens on what it runs, its live output and
// its result, the requests waiting for the user (what will run first, the model's description and
// the guard's risk after it; allow, always, deny with a note; a question's choices; a plan), and
// the undo of the reply's file changes. A result's picture (a screenshot, a picture read, an MCP
// server's picture) shows as a thumbnail that opens full size.
import { useLayoutEffect, useRef, useState } from "preact/hooks";
import { Markdown } from "../markdown/Markdown.jsx";
import { ConfirmButton, Select } from "../settings/controls.jsx";
import { assetUrl } from "../shared/api.js";
import { agentModes, changedFileCount, editCells, questionAnswers, replyItems, replyTodos, skippedChanges, skippedLine, undoableChanges } from "./agent.js";
import { replyAgent, undoAgent } from "./agentRuns.js";
import { PictureViewer } from "./Attachment.jsx";
import { resultPicture, toolAction } from "./computer.js";
import { documentKind } from "./document.js";
import { Reasoning } from "./Reasoning.jsx";
import { ReplyError } from "./ReplyError.jsx";
import { NO_NEWLINE, NO_NEWLINE_NOTE, alwaysLabel, callDetails, requestFindings, resultText, toolTitle } from "./toolView.js";

// A unified diff with its added and removed lines marked; the line that says the last line has no
// line feed reads as a note.
function Preview({ text }) {
  return (
    <pre class="ask-preview" data-test="call-diff">
      {text.split("\n").map((line, i) => {
        if (line === NO_NEWLINE) {
          return (
            <span key={i} class="diff-note" data-test="diff-no-newline">
              ({NO_NEWLINE_NOTE}){"\n"}
            </span>
          );
        }
        const kind = line.startsWith("+") && !line.startsWith("+++") ? "added" : line.startsWith("-") && !line.startsWith("---") ? "removed" : "";
        return (
          <span key={i} class={kind}>
            {line}
            {"\n"}
          </span>
        );
      })}
    </pre>
  );
}

// What a call runs, first: the command, the path, the address, the script or the arguments in a
// block of their own, then the cells an Edit sets in a workbook and the change of a Write or Edit.
// `test`: the block's data-test name.
function CallWhat({ details, cells, test }) {
  const [whole, setWhole] = useState(false);
  const code = details.code;
  return (
    <>
      {code && (
        <pre class={`call-code ${code.kind}`} data-test={test} data-kind={code.kind}>
          <code>{whole && code.whole ? code.whole : code.text}</code>
        </pre>
      )}
      {code && code.whole && !whole && (
        <button type="button" class="button ghost call-code-whole" data-test="call-code-whole" onClick={() => setWhole(true)}>
          Показать целиком
        </button>
      )}
      {cells && <ToolCells rows={cells} />}
      {details.diff && <Preview text={details.diff} />}
    </>
  );
}

// The longest MCP tool description a request shows; the server wrote it.
const TOOL_DESCRIPTION_CHARS = 300;
const cutChars = (text, limit) => ([...text].length > limit ? `${[...text].slice(0, limit).join("")}…` : text);

// The cells an Edit sets: address and new value, one row each.
function ToolCells({ rows }) {
  return (
    <table class="tool-cells" data-test="tool-cells">
      <tbody>
        {rows.map(([address, value]) => (
          <tr key={address} data-cell={address}>
            <td class="tool-cell-address">{address}</td>
            <td class="tool-cell-value">{value}</td>
          </tr>
        ))}
      </tbody>
    </table>
  );
}

function Question({ question, index, chosen, typed, onChoose, onType }) {
  const picked = chosen[index] || [];
  const options = Array.isArray(question.options) ? question.options : [];
  return (
    <div class="ask-question">
      {question.header && <div class="ask-header">{question.header}</div>}
      <div class="ask-question-text">{question.question}</div>
      <div class="ask-options">
        {options.map((option) => (
          <button
            type="button"
            key={option.label}
            class={`ask-option ${picked.includes(option.label) ? "chosen" : ""}`}
            title={option.description || ""}
            onClick={() => onChoose(index, option.label, !!question.multiSelect)}
          >
            {option.label}
          </button>
        ))}
      </div>
      <input
        class="field"
        placeholder="Свой ответ"
        value={typed[index] || ""}
        onInput={(event) => onType(index, event.currentTarget.value)}
      />
    </div>
  );
}

// One request of the turn: a tool's approval, the model's questions or its plan.
export function Ask({ chatId, ask }) {
  const [note, setNote] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState(null);
  const [chosen, setChosen] = useState({});
  const [typed, setTyped] = useState({});
  const [planMode, setPlanMode] = useState("default");
  const tool = typeof ask.tool === "string" ? ask.tool : "";
  const input = ask.input && typeof ask.input === "object" ? ask.input : {};
  const questions = tool === "AskUserQuestion" && Array.isArray(input.questions) ? input.questions : null;
  const plan = tool === "ExitPlanMode" ? String(input.plan ?? "") : null;
  const cells = editCells(tool, input);

  async function answer(decision) {
    setBusy(true);
    setError(null);
    const reply = { decision, note: note.trim() || null, answers: null };
    if (questions && decision !== "deny") reply.answers = questionAnswers(questions, chosen, typed);
    if (plan !== null && decision !== "deny") reply.answers = { mode: planMode };
    const failed = await replyAgent(chatId, ask.id, reply);
    setBusy(false);
    if (failed) setError(failed);
  }

  function choose(index, label, several) {
    setChosen((all) => {
      const picked = all[index] || [];
      const next = picked.includes(label) ? picked.filter((l) => l !== label) : several ? [...picked, label] : [label];
      return { ...all, [index]: next };
    });
  }

  // An approval shows what will run first, exactly (the model's description comes after it), then
  // the guard's findings; "always" reads as what it will allow from then on.
  const approval = !questions && plan === null;
  const details = approval ? callDetails(tool, input, { cwd: ask.cwd, change: ask.preview, mcp: ask.mcp }) : null;
  const findings = approval ? requestFindings(ask) : [];
  const labels = questions ? ["Ответить", "Не отвечать"] : plan !== null ? ["Одобрить", "Доработать"] : ["Разрешить", "Запретить"];
  return (
    <div class="agent-ask" data-test="agent-ask" data-id={ask.id} data-tool={tool}>
      <div class="ask-title">
        {questions ? "Агент спрашивает" : plan !== null ? "План агента" : `Агент просит разрешения: ${toolTitle(tool, ask.mcp)}`}
      </div>
      {details && details.host && (
        <div class="ask-what" data-test="ask-host">
          Открыть страницу на {details.host}
        </div>
      )}
      {details && details.line && !details.host && <div class="ask-what">{details.line}</div>}
      {details ? <CallWhat details={details} cells={cells} test="ask-code" /> : cells && <ToolCells rows={cells} />}
      {details && details.description && (
        <div class="ask-description" data-test="ask-description">
          Описание от агента: {details.description}
        </div>
      )}
      {details && details.toolDescription && (
        <div class="ask-description" data-test="ask-tool-description">
          Об инструменте: {cutChars(details.toolDescription, TOOL_DESCRIPTION_CHARS)}
        </div>
      )}
      {findings.length > 0 && (
        <div class="ask-why" data-test="ask-risk">
          Риск: {findings.join("; ")}
        </div>
      )}
      {questions &&
        questions.map((question, i) => (
          <Question
            key={i}
            question={question}
            index={i}
            chosen={chosen}
            typed={typed}
            onChoose={choose}
            onType={(index, text) => setTyped((all) => ({ ...all, [index]: text }))}
          />
        ))}
      {plan !== null && (
        <>
          <div class="ask-plan">
            <Markdown text={plan} test={null} />
          </div>
          <label class="ask-plan-mode">
            Потом:
            <Select value={planMode} options={agentModes.filter((m) => m.value !== "plan")} onChange={setPlanMode} label="Режим после плана" />
          </label>
        </>
      )}
      <input
        class="field ask-note"
        data-test="ask-note"
        placeholder="Комментарий агенту (необязательно)"
        value={note}
        onInput={(event) => setNote(event.currentTarget.value)}
      />
      <div class="ask-buttons">
        <button type="button" class="button primary" data-test="ask-allow" disabled={busy} onClick={() => answer("allow")}>
          {labels[0]}
        </button>
        {typeof ask.rule === "string" && (
          <button
            type="button"
            class="button"
            data-test="ask-always"
            disabled={busy}
            title="Правило сохранится в этом чате"
            onClick={() => answer("always")}
          >
            {alwaysLabel(ask)}
          </button>
        )}
        <button type="button" class="button ghost danger" data-test="ask-deny" disabled={busy} onClick={() => answer("deny")}>
          {labels[1]}
        </button>
      </div>
      {error && <div class="error-text">{error}</div>}
    </div>
  );
}

function callState(item) {
  if (item.ask) return "asking";
  if (item.stopped) return "stopped";
  if (item.result) return item.result.is_error === true ? "error" : "done";
  return item.running ? "running" : "waiting";
}

// A call's output: its tail, under a line saying how much of its beginning was left out. The box
// follows the newest lines unless the user has scrolled up from the bottom.
function CallOutput({ text, skipped, hidden }) {
  const box = useRef(null);
  const follow = useRef(true);
  useLayoutEffect(() => {
    if (box.current && follow.current && !hidden) box.current.scrollTop = box.current.scrollHeight;
  }, [text, hidden]);
  if (!text && !skipped) return null;
  // Below the line of what was left out, the first line shown is a whole one.
  const cut = skipped > 0 ? text.indexOf("\n") : -1;
  const shown = cut >= 0 && cut < 1000 ? text.slice(cut + 1) : text;
  const onScroll = (event) => {
    const el = event.currentTarget;
    follow.current = el.scrollHeight - el.scrollTop - el.clientHeight < 24;
  };
  return (
    <pre class="tool-output" data-test="tool-output" hidden={hidden} ref={box} onScroll={onScroll}>
      {skipped > 0 && (
        <span class="tool-output-skipped" data-test="tool-output-skipped" data-bytes={skipped}>
          {skippedLine(skipped)}
          {"\n"}
        </span>
      )}
      {shown}
    </pre>
  );
}

// The picture of a result, small; pressed, it opens over the whole window.
function ToolPicture({ file }) {
  const [viewing, setViewing] = useState(false);
  const name = file.name || "картинка";
  return (
    <>
      <button type="button" class="tool-picture" data-test="tool-picture" aria-label={`Открыть «${name}»`} onClick={() => setViewing(true)}>
        <img src={assetUrl(file.path)} alt={name} />
      </button>
      {viewing && <PictureViewer file={{ ...file, name }} onClose={() => setViewing(false)} />}
    </>
  );
}

function ToolCall({ chatId, item, cwd }) {
  const [open, setOpen] = useState(null);
  const state = callState(item);
  // A call watched while it ran stays open when it ends; a stopped one shows what it printed.
  const watched = useRef(false);
  if (state === "running") watched.current = true;
  const shown = open ?? (state === "running" || state === "stopped" || (watched.current && !!item.output));
  const picture = resultPicture(item.result);
  const kind = documentKind(item.name, item.input, item.result);
  // While the call asks, its request shows the cells and what runs.
  const cells = item.ask ? null : editCells(item.name, item.input);
  const details = item.ask || !shown ? null : callDetails(item.name, item.input, { cwd, change: item.result?.meta });
  return (
    <div
      class={`tool-call ${state}`}
      data-test="tool-call"
      data-tool={item.name}
      data-id={item.id}
      data-state={state}
      data-action={toolAction(item.name, item.input) ?? undefined}
    >
      <button type="button" class="tool-call-head" onClick={() => setOpen(!shown)}>
        <span class="tool-call-dot" aria-hidden="true" />
        <span class="tool-call-summary">{item.summary}</span>
        {item.description && <span class="tool-call-description">{item.description}</span>}
        {item.stopped && (
          <span class="tool-call-mark" data-test="tool-stopped">
            остановлено
          </span>
        )}
        {kind && (
          <span class="tool-document" data-test="tool-document" data-kind={kind} title="Текст извлечён из документа">
            {kind}
          </span>
        )}
        <span class="chevron" aria-hidden="true">
          {shown ? "▴" : "▾"}
        </span>
      </button>
      {details ? <CallWhat details={details} cells={cells} test="call-code" /> : cells && <ToolCells rows={cells} />}
      <CallOutput text={item.output} skipped={item.skipped} hidden={!shown} />
      {item.exit && (
        <div class="tool-exit" data-test="tool-exit" hidden={!shown}>
          {item.exit}
        </div>
      )}
      {item.showResult && (
        <pre class="tool-result" hidden={!shown}>
          {resultText(item.result)}
        </pre>
      )}
      {picture && <ToolPicture file={picture} />}
      {item.ask && <Ask chatId={chatId} ask={item.ask} />}
    </div>
  );
}

// The undo of a reply: its dialog lists the files it puts back and, apart, the changes it cannot
// take back with the reason. A reply with nothing to put back (its only changes were documents,
// which cannot be undone) has no undo.
function Undo({ chatId, message, onNotice }) {
  const changes = undoableChanges([message]);
  const skipped = skippedChanges([message]);
  const [done, setDone] = useState(null);
  if (changes.length === 0) return null;
  if (done !== null) return <div class="message-mark">Возвращено файлов: {done}</div>;
  const paths = [...new Set(changes.map((c) => c.path))];
  const details = (
    <>
      {paths.length > 0 && (
        <ul class="undo-files">
          {paths.map((path) => (
            <li key={path}>{path}</li>
          ))}
        </ul>
      )}
      {skipped.length > 0 && (
        <>
          <div class="muted">Не вернуть:</div>
          <ul class="undo-files">
            {skipped.map((s) => (
              <li key={s.path} data-test="undo-skipped" data-path={s.path}>
                {s.path} — {s.reason}
              </li>
            ))}
          </ul>
        </>
      )}
    </>
  );
  return (
    <div class="agent-undo">
      <ConfirmButton
        test="agent-undo"
        label="Отменить правки"
        question={`Вернуть файлы (${changedFileCount(changes)}) как были до ответа?`}
        details={details}
        confirmLabel="Вернуть"
        onConfirm={() => {
          undoAgent(
            chatId,
            changes.map((c) => c.toolUseId),
          ).then(setDone, onNotice);
        }}
      />
    </div>
  );
}

// `live`: the agent's state while the reply runs in this page ({asks, outputs, running}).
// `cwd`: the chat's project folder, which the calls' paths are shown relative to.
export function AgentReply({ chatId, message, live, showReasoning, onNotice, providerId = null, cwd = "" }) {
  const streaming = !!live && message.status === "streaming";
  const items = replyItems(message.blocks || [], live || {}, cwd || "");
  const lastText = items.map((item) => item.kind).lastIndexOf("text");
  return (
    <div class="message assistant agent" data-test="message" data-role="assistant" data-status={message.status}>
      {items.map((item, i) => {
        switch (item.kind) {
          case "text":
            return <Markdown key={i} text={item.text} streaming={streaming && i === lastText} />;
          case "thinking":
            return showReasoning ? <Reasoning key={i} text={item.text} streaming={streaming && i === items.length - 1} answering={false} /> : null;
          case "note":
            return (
              <div key={i} class="agent-note">
                {item.text}
              </div>
            );
          case "tool":
            return <ToolCall key={item.id} chatId={chatId} item={item} cwd={cwd || ""} />;
          default:
            return <Ask key={item.ask.id} chatId={chatId} ask={item.ask} />;
        }
      })}
      {streaming && !items.some((item) => item.kind === "tool" && item.running) && !(live.asks || []).length && (
        <div class="typing" aria-label="Работает" />
      )}
      {message.status === "error" && <ReplyError error={message.error} providerId={providerId} />}
      {(message.status === "stopped" || (!live && message.status === "streaming")) && <div class="message-mark">Остановлено</div>}
      {!streaming && <Todos todos={replyTodos(message.blocks)} place="reply" />}
      {!streaming && message.status !== "streaming" && <Undo chatId={chatId} message={message} onNotice={onNotice} />}
    </div>
  );
}

// The agent's todo list: above the composer while its turn runs (`place` "live"), under its reply
// afterwards ("reply").
export function Todos({ todos, place = "live" }) {
  if (!Array.isArray(todos) || todos.length === 0) return null;
  const marks = { completed: "✓", in_progress: "▸", pending: "○" };
  return (
    <ul class={`agent-todos ${place}`} data-test="agent-todos" data-place={place}>
      {todos.map((todo, i) => (
        <li key={i} class={todo.status}>
          <span class="todo-mark" aria-hidden="true">
            {marks[todo.status] || "○"}
          </span>
          {todo.status === "in_progress" ? todo.activeForm || todo.content : todo.content}
        </li>
      ))}
    </ul>
  );
}
