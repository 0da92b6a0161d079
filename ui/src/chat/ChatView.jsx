// A chat: its title and model, the messages, the composer. `chatId` null is a new chat, saved
// with its first message and then opened under its own route. With the agent switch on, a
// message goes to the agent (agent_start) instead of the model alone; the agent stores its reply
// itself, and the view shows it from the "agent" events until it ends. A message that starts
// with "/" is expanded first (slash.js): a command's template, a skill's instruction, or one of
// the chat's own commands.
import { useEffect, useRef, useState } from "preact/hooks";
import { loadRenderer } from "../markdown/renderers.js";
import { callReply, errorText } from "../shared/api.js";
import { onCommand, runCommand } from "../shared/bus.js";
import { assistantMessage, awaitsReply, loadChat, newChat, newId, userMessage } from "../shared/chats.js";
import { modelKey, useModels } from "../shared/models.js";
import { savePrefs, usePrefs } from "../shared/prefs.js";
import { chatRoute, navigate } from "../shared/router.js";
import { agentMessage, agentOptions, chatAgentMode, liveTodos } from "./agent.js";
import { AgentControls, ServerIcon } from "./AgentControls.jsx";
import { chatSlashLists } from "./commandLists.js";
import { Todos } from "./AgentReply.jsx";
import { agentRun, setAgentMode, startAgent, steerAgent, stopAgent, watchAgent } from "./agentRuns.js";
import { useAttachments } from "./attachments.js";
import { Composer } from "./Composer.jsx";
import { FindBar } from "./FindBar.jsx";
import { MessageList } from "./MessageList.jsx";
import { ModelPicker } from "./ModelPicker.jsx";
import { ProjectTrustBanner } from "./ProjectTrustBanner.jsx";
import { requestMessages, requestOptions } from "./reply.js";
import { runningReply, startReply } from "./runs.js";
import { selectModel } from "./selection.js";
import { expandSlash } from "./slash.js";
import { remoteFolder, remotePlaceText } from "./remote.js";
import { putChat, updateChat, withMessage } from "./store.js";
import { titleChat } from "./title.js";
import { addWaiting, afterTurn, interactionOf, removeWaiting, setWaiting, takeQueued, untakenEntries, useWaiting, waitingHow, waitingOf } from "./waiting.js";
import "./chat.css";

// A chat just saved by a view for the view that opens it next, so it shows without a reload.
const handoff = new Map();

function takeHandoff(id) {
  const chat = id ? handoff.get(id) : null;
  handoff.delete(id);
  return chat || null;
}

function NoModels() {
  const go = (path) => (event) => {
    event.preventDefault();
    navigate(path);
  };
  return (
    <div class="no-models">
      Нет доступных моделей.{" "}
      <a href="/settings/providers" onClick={go("/settings/providers")}>
        Добавьте провайдера
      </a>{" "}
      со своим ключом или{" "}
      <a href="/settings/account" onClick={go("/settings/account")}>
        войдите в аккаунт
      </a>
      .
    </div>
  );
}

// Where a chat's remote folder is: the server (container, distribution) and the folder, beside
// the title, so that the user sees the agent works there and not on this computer.
function RemoteFolder({ cwd }) {
  const remote = remoteFolder(cwd);
  if (!remote) return null;
  return (
    <div class="chat-remote" data-test="chat-remote" data-kind={remote.kind} title={cwd}>
      <ServerIcon />
      <span class="chat-remote-target">{remotePlaceText(remote)}</span>
      <span class="chat-remote-path">{remote.path}</span>
    </div>
  );
}

// The messages sent while the agent works, each marked: queued for the next turn, or waiting for
// the running turn to take it. A queued one can be dropped; with no turn running (it was stopped,
// or ended with an error) it can be sent now.
function WaitingMessages({ entries, live, onRemove, onSend }) {
  if (entries.length === 0) return null;
  return (
    <div class="waiting-messages">
      {entries.map((entry, i) => (
        <div key={entry.id} class="waiting-message" data-test="waiting-message" data-how={entry.how}>
          <span class="waiting-message-text">
            {entry.text}
            {entry.files && entry.files.length > 0 && ` (файлов: ${entry.files.length})`}
          </span>
          <span class="waiting-mark" data-test="waiting-mark">
            {entry.how === "queue" ? "в очереди — уйдёт после ответа" : "ждёт, пока агент возьмёт"}
          </span>
          {!live && entry.how === "queue" && i === entries.findIndex((e) => e.how === "queue") && (
            <button type="button" class="button small" data-test="waiting-send" onClick={onSend}>
              Отправить
            </button>
          )}
          {(entry.how === "queue" || !live) && (
            <button type="button" class="button ghost small" data-test="waiting-remove" title="Не отправлять" onClick={() => onRemove(entry.id)}>
              ×
            </button>
          )}
        </div>
      ))}
    </div>
  );
}

// The open reply of the chat, followed: the view renders again at each of its frames. `onEnd`
// gets the run once its reply is stored or its save failed.
function useRun(chatId, onEnd) {
  const [run, setRun] = useState(() => (chatId ? runningReply(chatId) : null));
  const [, setFrame] = useState(0);
  useEffect(() => {
    if (!run) return undefined;
    return run.subscribe(() => {
      if (run.finished && (run.saved || run.saveError)) {
        setRun(null);
        onEnd(run);
      } else {
        setFrame((n) => n + 1);
      }
    });
  }, [run]);
  return [run, setRun];
}

// The agent's reply running in the chat, followed: the view renders again at each change. `onEnd`
// gets the run once it has ended and its chat was read again (or could not be).
function useAgentRun(chatId, onEnd) {
  const [run, setRun] = useState(() => agentRun(chatId));
  const [, setChange] = useState(0);
  useEffect(() => {
    if (!chatId) return undefined;
    setRun(agentRun(chatId));
    return watchAgent(chatId, (next) => {
      if (next && next.state.end && (next.saved || next.saveError)) {
        setRun(null);
        onEnd(next);
      } else {
        setRun(next);
        setChange((n) => n + 1);
      }
    });
  }, [chatId]);
  return run;
}

export function ChatView({ chatId }) {
  const prefs = usePrefs();
  const models = useModels();
  const [chat, setChat] = useState(() => takeHandoff(chatId));
  const [loadError, setLoadError] = useState(null);
  const [notice, setNotice] = useState(null);
  const [run, setRun] = useRun(chatId, (ended) => {
    if (ended.saved) {
      setChat(ended.saved);
    } else {
      setChat((current) => current && withMessage(current, ended.message));
      setNotice(ended.saveError);
    }
  });
  // The end of a turn reaches the view as it is at that moment (the hook keeps its first callback).
  const turnEnded = useRef(null);
  const agent = useAgentRun(chat ? chat.id : chatId, (ended) => turnEnded.current(ended));
  turnEnded.current = (ended) => {
    if (ended.saved) setChat(ended.saved);
    // Additions the turn never took: the user sends them again if they still matter.
    const notes = ended.state.end.notes;
    if (ended.saveError) setNotice(ended.saveError);
    else if (notes.length) setNotice(`Не дошло до агента: ${notes.join("; ")}`);
    setWaiting(ended.chatId, afterTurn(untakenEntries(waitingOf(ended.chatId), ended.state.blocks)));
    // A queued message goes as the next turn once this one is done and stored; after a stop or an
    // error it stays, for the user to send or drop.
    if (ended.saved && ended.state.end.status === "done") sendQueued(ended.saved);
  };
  const waiting = useWaiting(chat ? chat.id : chatId);
  // The agent switch and the folder of a chat not saved yet; a saved chat keeps its own.
  const [draft, setDraft] = useState({ mode: null, cwd: null });
  const answered = useRef(false);
  const attachments = useAttachments((text) => setNotice(text));

  useEffect(() => {
    if (!chatId || chat) return undefined;
    let live = true;
    // The Markdown parser loads on first use: it comes with the first chat opened, so that its
    // messages are shown formatted from the start.
    const parser = loadRenderer("markdown").catch(() => null);
    loadChat(chatId)
      .then(async (loaded) => {
        await parser;
        if (live) setChat(loaded);
      })
      .catch((error) => live && setLoadError(errorText(error)));
    return () => {
      live = false;
    };
  }, [chatId]);

  // "Найти в чате": the find bar over the messages; asked again, its field takes the focus.
  const [finding, setFinding] = useState(0);
  // "/model": the model list opens.
  const [pickerCount, setPickerCount] = useState(0);
  useEffect(() => onCommand("find", () => setFinding((n) => n + 1)), []);

  // Saves of this chat made elsewhere on the page (its title, a rename in the list).
  useEffect(
    () =>
      onCommand("chat-saved", (saved) => {
        if (saved && saved.id === chatId) setChat(saved);
      }),
    [chatId],
  );

  // Steered messages leave the waiting list as the running turn takes them.
  useEffect(() => {
    if (!agent || !waiting.some((e) => e.how === "steer")) return;
    const left = untakenEntries(waiting, agent.state.blocks);
    if (left.length !== waiting.length) setWaiting(agent.chatId, left);
  }, [agent && agent.state.blocks, waiting]);

  const selected = selectModel(models.groups, chat, prefs && prefs.model);
  const agentLive = !!agent && !agent.state.end;
  const streaming = (!!run && !run.finished) || agentLive;
  const agentMode = chat ? chat.mode : draft.mode;
  const agentOn = !!agentMode;
  const cwd = chat ? chat.cwd : draft.cwd;

  // Names a new chat after its first question.
  function titleFirst(saved, model) {
    const questions = saved.messages.filter((m) => m.role === "user");
    if (saved.title || questions.length !== 1) return;
    const [first] = questions;
    titleChat(saved.id, { ...model, text: first.content, attachments: first.attachments }).catch((error) =>
      setNotice(`Название не сохранено: ${errorText(error)}`),
    );
  }

  function openSaved(saved) {
    if (saved.id !== chatId) {
      handoff.set(saved.id, saved);
      navigate(chatRoute(saved.id), { replace: true });
    }
  }

  // Stores the chat's new messages with its model (and `fields`): a new chat whole, a stored one
  // by adding them to what is stored (never over what the agent wrote). Resolves with the chat as
  // stored.
  function storeTurn(withQuestion, model, added, fields = {}) {
    if (!chat || chat.id !== withQuestion.id) {
      const { providerId, model: modelId } = model;
      const next = { ...withQuestion, providerId, model: modelId, ...fields };
      for (const key of Object.keys(next)) if (next[key] === null) delete next[key];
      return putChat({ ...next, messages: [...(withQuestion.messages || []).filter((m) => !added.includes(m)), ...added] });
    }
    return updateChat(withQuestion.id, { fields: { providerId: model.providerId, model: model.model, ...fields }, messages: added });
  }

  // Hands the chat's last user message to the agent. The chat is stored with the question added
  // to what is stored; the agent stores its reply itself. `extra`: more options of the turn (the
  // compaction's).
  async function answerByAgent(withQuestion, model, question, extra = null) {
    let saved;
    try {
      const fields = { mode: withQuestion.mode || null, ...(withQuestion.cwd ? { cwd: withQuestion.cwd } : {}) };
      saved = await storeTurn(withQuestion, model, question ? [question] : [], fields);
    } catch (error) {
      setNotice(`Чат не сохранён: ${errorText(error)}`);
      return false;
    }
    setChat(saved);
    const offered = models.groups.find((g) => g.providerId === model.providerId)?.models.find((m) => m.id === model.model);
    const refused = await startAgent(saved.id, newId(), {
      providerId: model.providerId,
      model: model.model,
      options: { ...agentOptions(prefs, saved.mode, offered), ...extra },
    });
    if (refused) setNotice(refused);
    titleFirst(saved, model);
    openSaved(saved);
    return true;
  }

  // Sends the chat's last user message to the model: the reply is saved as streaming first. Agent
  // options in `extra` make it a turn of the agent whatever the chat's switch.
  async function answer(withQuestion, model, question = null, extra = null) {
    if (withQuestion.mode || extra) return answerByAgent(withQuestion, model, question, extra);
    const reply = assistantMessage(model.model);
    const next = { ...withQuestion, providerId: model.providerId, model: model.model };
    let saved;
    try {
      saved = await storeTurn(withQuestion, model, question ? [question, reply] : [reply]);
    } catch (error) {
      setNotice(`Чат не сохранён: ${errorText(error)}`);
      return false;
    }
    setChat(saved);
    setRun(
      startReply(saved, reply, {
        providerId: model.providerId,
        model: model.model,
        messages: requestMessages(next.messages),
        options: requestOptions(prefs),
      }),
    );
    titleFirst(saved, model);
    openSaved(saved);
    return true;
  }

  // Sends `text` with `files`: an addition to the running reply of the agent, else a question.
  // `patch`: changes of the chat that go with it; `extra`: agent options that make it a turn.
  async function ask(text, files, patch = {}, extra = null) {
    if (!selected) {
      setNotice("Выберите модель");
      return false;
    }
    if (agentLive) return sendWhileWorking(text, files);
    const base = chat || { ...newChat(selected), ...(draft.mode ? { mode: draft.mode } : {}), ...(draft.cwd ? { cwd: draft.cwd } : {}) };
    const question = userMessage(text, files);
    return answer({ ...base, ...patch, messages: [...(base.messages || []), question] }, selected, question, extra);
  }

  // A message sent while the agent works shows at once, marked as waiting: queued for the next turn,
  // or (with the "steer" preference) handed to the running turn, which takes it between steps.
  async function sendWhileWorking(text, files) {
    const entry = { id: newId(), text: text.trim(), files, how: waitingHow(prefs, files) };
    addWaiting(agent.chatId, entry);
    if (entry.how === "queue") return true;
    const refused = await steerAgent(agent.chatId, entry.text);
    if (refused) {
      removeWaiting(agent.chatId, entry.id);
      setNotice(refused);
    }
    return !refused;
  }

  // Sends the chat's first queued message as a new turn over `base`, the chat as now stored.
  function sendQueued(base) {
    if (!selected) return;
    const entry = takeQueued(base.id);
    if (!entry) return;
    const question = userMessage(entry.text, entry.files || []);
    answer({ ...base, messages: [...(base.messages || []), question] }, selected, question);
  }

  // The chat's own slash commands; resolves with whether the text is done with.
  function ownCommand({ action, args }, text, files) {
    switch (action) {
      case "new":
        navigate("/");
        runCommand("focus-composer");
        return true;
      case "model":
        setPickerCount((n) => n + 1);
        return true;
      case "plan":
        chooseMode("plan");
        return args ? ask(args, files, { mode: "plan" }) : true;
      case "compact":
        if (agentLive) {
          setNotice("в этом чате уже идёт ответ — дождитесь его или остановите");
          return false;
        }
        // The request is kept in the chat as typed; the turn leaves it out of the summary.
        return ask(text.trim(), files, {}, { compact: args });
      default:
        return false;
    }
  }

  async function send(text, files) {
    setNotice(null);
    if (!text.trim().startsWith("/")) return ask(text, files);
    const lists = await chatSlashLists.get(cwd);
    const expanded = expandSlash(text, { ...lists, attachments: files.length });
    if (expanded.action === "send") return ask(expanded.text, files);
    return ownCommand(expanded, text, files);
  }

  // Changes the chat's agent settings: kept in the view until the chat is saved, else stored.
  function changeAgent(patch) {
    if (!chat) {
      setDraft((current) => ({ ...current, ...patch }));
      return;
    }
    const next = { ...chat, ...patch };
    for (const key of Object.keys(patch)) if (patch[key] === null) delete next[key];
    setChat(next);
    updateChat(chat.id, { fields: patch }).catch((error) => setNotice(`Чат не сохранён: ${errorText(error)}`));
  }

  function chooseMode(mode) {
    changeAgent({ mode });
    if (agentLive) setAgentMode(agent.chatId, mode).then((refused) => refused && setNotice(refused));
  }

  async function pickFolder() {
    try {
      // The dialog opens on the chat's folder; without one (or with a remote one) the back end
      // takes the last project's.
      const folder = await callReply("pick_folder", cwd && !remoteFolder(cwd) ? { start: cwd } : {});
      if (typeof folder === "string" && folder) changeAgent({ cwd: folder });
    } catch (error) {
      setNotice(errorText(error));
    }
  }

  // A question saved without its answer (the quick window's) is answered as soon as it opens:
  // decided once, on the chat as the view first has it, never on a later copy that a reply of
  // this view has not reached yet.
  useEffect(() => {
    if (answered.current || !chat || !models.loaded) return;
    answered.current = true;
    if (runningReply(chat.id) || agentRun(chat.id) || !awaitsReply(chat)) return;
    if (selected) answer(chat, selected);
    else setNotice("Нет модели, чтобы ответить");
  }, [chat, models.loaded]);

  function choose(providerId, model) {
    if (chat) {
      setChat({ ...chat, providerId, model });
      updateChat(chat.id, { fields: { providerId, model } }).catch(() => {
        // A chat not saved yet takes its model with its first message.
      });
    } else {
      savePrefs({ model: modelKey(providerId, model) }).catch((error) => setNotice(errorText(error)));
    }
  }

  const messages = chat ? chat.messages || [] : [];
  let shown = run ? messages.map((m) => (m.id === run.message.id ? run.message : m)) : messages;
  if (agent) {
    const stored = shown.find((m) => m.id === agent.msgId);
    const live = agentMessage(stored, agent.state, chat && chat.model);
    shown = stored ? shown.map((m) => (m.id === agent.msgId ? live : m)) : [...shown, live];
  }
  const noModels = models.loaded && models.groups.length === 0;

  function onDrop(event) {
    if (!event.dataTransfer?.files?.length) return;
    event.preventDefault();
    attachments.addFiles(event.dataTransfer.files);
  }

  return (
    <section class="chat" onDragOver={(event) => event.preventDefault()} onDrop={onDrop}>
      <header class="chat-header" data-velmo-drag-region="">
        <h1 class="chat-title" data-test="chat-title" data-velmo-drag-region="">
          {(chat && chat.title) || "Новый чат"}
        </h1>
        <RemoteFolder cwd={cwd} />
        <ModelPicker groups={models.groups} selected={selected} onChoose={choose} openCount={pickerCount} />
      </header>
      {finding > 0 && (
        <FindBar
          focusCount={finding}
          onClose={() => {
            setFinding(0);
            runCommand("focus-composer");
          }}
        />
      )}
      {loadError ? (
        <div class="chat-empty error-text">{loadError}</div>
      ) : shown.length > 0 ? (
        <MessageList
          chatId={chat && chat.id}
          messages={shown}
          liveId={run && !run.finished ? run.message.id : null}
          agent={agentLive ? agent.state : null}
          prefs={prefs}
          onNotice={setNotice}
          provider={chat && chat.providerId ? { providerId: chat.providerId, model: chat.model } : null}
          cwd={cwd || ""}
        />
      ) : (
        <div class="chat-empty">
          {chatId && !chat ? null : <div class="chat-greeting">Чем помочь?</div>}
          {noModels && <NoModels />}
        </div>
      )}
      <ProjectTrustBanner cwd={cwd} />
      {notice && (
        <div class="chat-notice error-text" role="alert">
          <span>{notice}</span>
          <button type="button" class="button ghost" onClick={() => setNotice(null)}>
            ×
          </button>
        </div>
      )}
      {agentLive && <Todos todos={liveTodos(agent)} />}
      <WaitingMessages
        entries={waiting}
        live={agentLive}
        onRemove={(id) => removeWaiting(chat ? chat.id : chatId, id)}
        onSend={() => chat && sendQueued(chat)}
      />
      <Composer
        attachments={attachments}
        streaming={streaming}
        steer={agentLive}
        queue={interactionOf(prefs) === "queue"}
        waiting={!!run && run.waiting}
        canSend={!!selected && !loadError && (!chatId || !!chat)}
        onSend={send}
        cwd={cwd}
        onStop={() => {
          if (agentLive) stopAgent(agent.chatId).then((refused) => refused && setNotice(refused));
          else if (run) run.stop();
        }}
        tools={
          <AgentControls
            agentOn={agentOn}
            mode={agentMode || chatAgentMode(chat, prefs)}
            cwd={cwd}
            running={streaming}
            onToggle={(on) => changeAgent({ mode: on ? chatAgentMode(chat, prefs) : null })}
            onMode={chooseMode}
            onPickFolder={pickFolder}
            onRemoteFolder={(url) => changeAgent({ cwd: url })}
          />
        }
      />
    </section>
  );
}
