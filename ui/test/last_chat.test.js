// The chat a reload or a restart opens again: which routes change the preference, and that quick
// walks through the chats leave the last one stored.
import { expect, test } from "vitest";
import { callsOf, fakeShell } from "./settings-fake-shell.js";

const { lastChatOf, lastChatRoute, rememberRoute } = await import("../src/app/lastChat.js");
const { loadPrefs } = await import("../src/shared/prefs.js");

test.each([
  ["/chat/c-1", "c-1"],
  ["/chat/a%20b", "a b"],
  ["/", ""],
  ["/settings/usage", null],
  ["/settings/providers/p1", null],
])("the route %s stores %j", (route, id) => {
  expect(lastChatOf(route)).toBe(id);
});

test.each([
  [{ lastChat: "c-1" }, "/chat/c-1"],
  [{ lastChat: "" }, null],
  [{}, null],
  [null, null],
])("the preferences %j open %s", (prefs, route) => {
  expect(lastChatRoute(prefs)).toBe(route);
});

test("the stores go one after another and the last chat wins; the settings and a repeat store nothing", async () => {
  let stored = { lastChat: "" };
  fakeShell({
    settings_get: () => stored,
    settings_set: ({ patch }) => (stored = { ...stored, ...patch }),
  });
  await loadPrefs();
  rememberRoute("/chat/a");
  rememberRoute("/chat/b");
  rememberRoute("/settings/general");
  await rememberRoute("/chat/c");
  expect(stored.lastChat).toBe("c");
  const patches = callsOf("settings_set").map((call) => call.patch.lastChat);
  expect(patches.at(-1)).toBe("c");
  expect(patches).not.toContain(undefined);

  const before = callsOf("settings_set").length;
  await rememberRoute("/chat/c");
  await rememberRoute("/settings/usage");
  expect(callsOf("settings_set")).toHaveLength(before);
  await rememberRoute("/");
  expect(stored.lastChat).toBe("");
});
