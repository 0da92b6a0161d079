import { beforeEach, describe, expect, test } from "vitest";
import { addWaiting, afterTurn, setWaiting, takeQueued, untakenEntries, waitingHow, waitingOf } from "../src/chat/waiting.js";

const file = { path: "/a/x.png", name: "x.png", mime: "image/png", size: 3 };

describe("how a message sent while the agent works goes", () => {
  test.each([
    ["no preference: queued", null, [], "queue"],
    ["queue", { interaction: "queue" }, [], "queue"],
    ["steer", { interaction: "steer" }, [], "steer"],
    ["steer with a file: an addition is text alone, so it is queued", { interaction: "steer" }, [file], "queue"],
    ["an unknown word: queued", { interaction: "both" }, [], "queue"],
  ])("%s", (_, prefs, files, how) => {
    expect(waitingHow(prefs, files)).toBe(how);
  });
});

describe("the waiting list as the turn goes on", () => {
  const entry = (id, how, text) => ({ id, how, text, files: [] });
  const note = (text) => ({ type: "note", text });

  test.each([
    ["a steered text leaves once the turn took it as a note", [entry("1", "steer", "и тесты")], [note("и тесты")], []],
    ["a queued text of the same words stays", [entry("1", "queue", "и тесты")], [note("и тесты")], [entry("1", "queue", "и тесты")]],
    ["one note takes one of two equal texts", [entry("1", "steer", "ещё"), entry("2", "steer", "ещё")], [note("ещё")], [entry("2", "steer", "ещё")]],
    ["a text not taken yet stays", [entry("1", "steer", "потом")], [{ type: "text", text: "потом" }], [entry("1", "steer", "потом")]],
  ])("%s", (_, entries, blocks, left) => {
    expect(untakenEntries(entries, blocks)).toEqual(left);
  });

  test("after the turn, steered texts it never took leave (the end's notes tell them); queued ones stay", () => {
    expect(afterTurn([entry("1", "steer", "a"), entry("2", "queue", "b")])).toEqual([entry("2", "queue", "b")]);
  });
});

describe("the queue of a chat", () => {
  beforeEach(() => {
    setWaiting("c1", []);
    setWaiting("c2", []);
  });

  test("queued messages go one at a time, oldest first; steered ones and other chats' are not taken", () => {
    addWaiting("c1", { id: "1", how: "steer", text: "a", files: [] });
    addWaiting("c1", { id: "2", how: "queue", text: "b", files: [file] });
    addWaiting("c1", { id: "3", how: "queue", text: "c", files: [] });
    addWaiting("c2", { id: "4", how: "queue", text: "d", files: [] });
    expect(takeQueued("c1")).toMatchObject({ id: "2", files: [file] });
    expect(takeQueued("c1")).toMatchObject({ id: "3" });
    expect(takeQueued("c1")).toBeNull();
    expect(waitingOf("c1").map((e) => e.id)).toEqual(["1"]);
    expect(waitingOf("c2").map((e) => e.id)).toEqual(["4"]);
  });
});
