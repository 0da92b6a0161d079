// The page's changes of a stored chat against a fake back end: they go out one after another with
// only what they name, and the chat is announced once the last of a burst is stored, never an
// older one after a newer.
import { expect, test } from "vitest";
import { updateStoredChat } from "./chat_update_fake.js";
import { callsOf, fakeShell } from "./settings-fake-shell.js";

const { reloadChat, updateChat } = await import("../src/chat/store.js");
const { onCommand } = await import("../src/shared/bus.js");

test("a burst of mode switches sends each in order and announces only the last chat", async () => {
  const chats = new Map([["c1", { id: "c1", title: "Чат", mode: "default", messages: [] }]]);
  fakeShell({
    local_chat_update: (args) => updateStoredChat(chats, args),
    local_chat_get: ({ id }) => structuredClone(chats.get(id)),
  });
  const announced = [];
  const off = onCommand("chat-saved", (chat) => announced.push(chat.mode));
  const modes = ["acceptEdits", "default", "acceptEdits", "plan"];
  const changes = modes.map((mode) => updateChat("c1", { fields: { mode } }));
  const read = reloadChat("c1");
  const stored = await Promise.all(changes);
  expect(stored.map((chat) => chat.mode)).toEqual(modes);
  expect((await read).mode).toBe("plan");
  expect(callsOf("local_chat_update")).toEqual(modes.map((mode) => ({ id: "c1", fields: { mode }, messages: [] })));
  expect(announced).toEqual(["plan"]);

  // A change on its own is announced at once.
  await updateChat("c1", { fields: { title: "Новый" } });
  expect(announced).toEqual(["plan", "plan"]);
  off();
});
