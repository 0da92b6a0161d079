// A chat: its title and model, the messages, the composer. `chatId` null is a new chat, saved
// with its first message and then opened under its own route.
import { useEffect, useRef, useState } from "preact/hooks";
import { errorText } from "../shared/api.js";
import { onCommand } from "../shared/bus.js";
import { assistantMessage, awaitsReply, loadChat, newChat, userMessage } from "../shared/chats.js";
import { modelKey, useModels } from "../shared/models.js";
import { savePrefs, usePrefs } from "../shared/prefs.js";
import { chatRoute, navigate } from "../shared/router.js";
import { useAttachments } from "./attachments.js";
import { Composer } from "./Composer.jsx";
import { MessageList } from "./MessageList.jsx";
import { ModelPicker } from "./ModelPicker.jsx";
import { requestMessages, requestOptions } from "./reply.js";
import { runningReply, startReply } from "./runs.js";
import { selectModel } from "./selection.js";
import { putChat, updateChat, withMessage } from "./store.js";
import { titleChat } from "./title.js";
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
  const answered = useRef(false);
  const attachments = useAttachments((text) => setNotice(text));

  useEffect(() => {
    if (!chatId || chat) return undefined;
    let live = true;
    loadChat(chatId)
      .then((loaded) => live && setChat(loaded))
      .catch((error) => live && setLoadError(errorText(error)));
    return () => {
      live = false;
    };
  }, [chatId]);

  // Saves of this chat made elsewhere on the page (its title, a rename in the list).
  useEffect(
    () =>
      onCommand("chat-saved", (saved) => {
        if (saved && saved.id === chatId) setChat(saved);
      }),
    [chatId],
  );

  const selected = selectModel(models.groups, chat, prefs && prefs.model);
  const streaming = !!run && !run.finished;

  // Sends the chat's last user message to the model: the reply is saved as streaming first.
  async function answer(withQuestion, model) {
    const reply = assistantMessage(model.model);
    const next = { ...withQuestion, providerId: model.providerId, model: model.model };
    let saved;
    try {
      saved = await putChat({ ...next, messages: [...next.messages, reply] });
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
    const questions = next.messages.filter((m) => m.role === "user");
    if (!saved.title && questions.length === 1) {
      const [first] = questions;
      titleChat(saved.id, { ...model, text: first.content, attachments: first.attachments }).catch((error) =>
        setNotice(`Название не сохранено: ${errorText(error)}`),
      );
    }
    if (saved.id !== chatId) {
      handoff.set(saved.id, saved);
      navigate(chatRoute(saved.id), { replace: true });
    }
    return true;
  }

  async function send(text, files) {
    if (!selected) {
      setNotice("Выберите модель");
      return false;
    }
    setNotice(null);
    const base = chat || newChat(selected);
    return answer({ ...base, messages: [...(base.messages || []), userMessage(text, files)] }, selected);
  }

  // A question saved without its answer (the quick window's) is answered as soon as it opens.
  useEffect(() => {
    if (answered.current || !chat || !models.loaded || runningReply(chat.id) || !awaitsReply(chat)) return;
    answered.current = true;
    if (selected) answer(chat, selected);
    else setNotice("Нет модели, чтобы ответить");
  }, [chat, models.loaded]);

  function choose(providerId, model) {
    if (chat) {
      setChat({ ...chat, providerId, model });
      updateChat(chat.id, (stored) => ({ ...stored, providerId, model })).catch(() => {
        // A chat not saved yet takes its model with its first message.
      });
    } else {
      savePrefs({ model: modelKey(providerId, model) }).catch((error) => setNotice(errorText(error)));
    }
  }

  const messages = chat ? chat.messages || [] : [];
  const shown = run ? messages.map((m) => (m.id === run.message.id ? run.message : m)) : messages;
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
        <ModelPicker groups={models.groups} selected={selected} onChoose={choose} />
      </header>
      {loadError ? (
        <div class="chat-empty error-text">{loadError}</div>
      ) : shown.length > 0 ? (
        <MessageList messages={shown} liveId={streaming ? run.message.id : null} prefs={prefs} />
      ) : (
        <div class="chat-empty">
          {chatId && !chat ? null : <div class="chat-greeting">Чем помочь?</div>}
          {noModels && <NoModels />}
        </div>
      )}
      {notice && (
        <div class="chat-notice error-text" role="alert">
          <span>{notice}</span>
          <button type="button" class="button ghost" onClick={() => setNotice(null)}>
            ×
          </button>
        </div>
      )}
      <Composer
        attachments={attachments}
        streaming={streaming}
        canSend={!!selected && !loadError && (!chatId || !!chat)}
        onSend={send}
        onStop={() => run && run.stop()}
      />
    </section>
  );
}
