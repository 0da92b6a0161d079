import { describe, expect, test } from "vitest";
import { projectTrustNeed } from "../src/chat/projectTrust.js";
import {
  configFromText,
  configWithServer,
  emptyServerForm,
  formFromEntry,
  nextPollDelay,
  rowsSettling,
  serverFormError,
  serverTrustLines,
  toolCountLabel,
  userConfig,
  userConfigHidden,
} from "../src/settings/mcp.js";

const row = (name, source, state, config) => ({ name, source, state, enabled: state !== "disabled", config });

// An untrusted project server named like a user server: two rows, the project's first.
const rows = [
  row("github", "project", "untrusted", { command: "project-github" }),
  row("github", "user", "connected", { command: "gh-mcp", env: { TOKEN: "${GH_TOKEN}" } }),
  row("off", "user", "disabled", { url: "https://h/mcp", disabled: true }),
  row("plugin-only", "project", "connected", { command: "p" }),
];

describe("the user's configuration sent to mcp_save", () => {
  test("the user rows' entries as written, project and plugin rows left out", () => {
    expect(userConfig(rows)).toEqual({
      mcpServers: {
        github: { command: "gh-mcp", env: { TOKEN: "${GH_TOKEN}" } },
        off: { url: "https://h/mcp", disabled: true },
      },
    });
  });

  test.each([
    [
      "a program with arguments one per line (blank lines dropped) and its environment",
      { name: " everything ", command: " /usr/bin/node ", args: "/srv/index.js\r\n\nstdio\n", env: [{ name: " KEY ", value: " v " }, { name: "", value: "x" }] },
      { command: "/usr/bin/node", args: ["/srv/index.js", "stdio"], env: { KEY: " v " } },
    ],
    ["a program alone", { name: "a", command: "srv" }, { command: "srv" }],
    [
      "an address with its headers and a timeout",
      { name: "a", kind: "http", url: " https://mcp.example/x ", headers: [{ name: "Authorization", value: "Bearer t" }], timeout: " 5000 " },
      { type: "http", url: "https://mcp.example/x", headers: { Authorization: "Bearer t" }, timeout: 5000 },
    ],
    ["SSE, a later header of the same name winning", { name: "a", kind: "sse", url: "http://h/sse", headers: [{ name: "X", value: "1" }, { name: "X", value: "2" }] }, { type: "sse", url: "http://h/sse", headers: { X: "2" } }],
    ["a timeout that is not a whole number goes as typed, for mcp_save to refuse", { name: "a", command: "c", timeout: "2.5" }, { command: "c", timeout: "2.5" }],
  ])("%s", (_, change, entry) => {
    const made = configWithServer(rows, { ...emptyServerForm(), ...change });
    expect(made.config.mcpServers[change.name.trim()]).toEqual(entry);
    expect(made.config.mcpServers.github).toEqual(rows[1].config);
  });

  test("a name the user already has is refused; a project's name is not the user's", () => {
    expect(configWithServer(rows, { ...emptyServerForm(), name: "off", command: "c" })).toEqual({ error: "Сервер «off» уже есть" });
    const plugin = configWithServer(rows, { ...emptyServerForm(), name: "plugin-only", command: "c" });
    expect(plugin.config.mcpServers["plugin-only"]).toEqual({ command: "c" });
  });

  test.each([
    ["a command with its arguments in one line", { command: "npx -y @modelcontextprotocol/server-everything" }, true],
    ["a tab inside", { command: "node\tserver.js" }, true],
    ["blanks around a program", { command: "  /usr/bin/node  " }, false],
    ["an address: the command field does not count", { kind: "http", command: "npx -y x", url: "http://h/mcp" }, false],
  ])("the program field with %s: refused %s", (_, change, refused) => {
    const form = { ...emptyServerForm(), name: "s", ...change };
    expect(serverFormError(form) !== "").toBe(refused);
    const made = configWithServer(rows, form);
    if (refused) expect(made.error).toMatch(/^В поле «Команда» — только программа, без пробелов\. Аргументы впишите в поле «Аргументы»/);
    else expect(made.config).toBeTruthy();
  });

  test.each([
    [
      "a program: its fields, other members kept, the server in its place",
      "github",
      { command: "gh-mcp", args: ["--stdio"], env: { TOKEN: "${GH_TOKEN}" }, disabled: true, alwaysAllow: ["x"] },
      (form) => ({ ...form, args: "--stdio\n--read-only" }),
      { command: "gh-mcp", args: ["--stdio", "--read-only"], env: { TOKEN: "${GH_TOKEN}" }, disabled: true, alwaysAllow: ["x"] },
    ],
    [
      "an address turned into a program: the address's members go",
      "off",
      { url: "https://h/mcp", headers: { A: "1" }, disabled: true },
      (form) => ({ ...form, kind: "stdio", command: "srv" }),
      { command: "srv", disabled: true },
    ],
    [
      "an SSE address with a timeout, renamed",
      "off",
      { type: "sse", url: "http://h/sse", timeout: 5000 },
      (form) => ({ ...form, name: "renamed" }),
      { type: "sse", url: "http://h/sse", timeout: 5000 },
    ],
  ])("changing a server in place: %s", (_, name, entry, change, saved) => {
    const own = [row("first", "user", "connected", { command: "a" }), row(name, "user", "connected", entry), row("last", "user", "connected", { command: "z" })];
    const form = change(formFromEntry(name, entry));
    const made = configWithServer(own, form, name);
    const newName = form.name.trim();
    expect(made.config.mcpServers[newName]).toEqual(saved);
    expect(Object.keys(made.config.mcpServers)).toEqual(["first", newName, "last"]);
  });

  test("a server changed in place may keep its name but not take another user server's", () => {
    const own = [row("a", "user", "connected", { command: "a" }), row("b", "user", "connected", { command: "b" })];
    expect(configWithServer(own, formFromEntry("a", { command: "a2" }), "a").config.mcpServers).toEqual({ a: { command: "a2" }, b: { command: "b" } });
    expect(configWithServer(own, { ...formFromEntry("a", { command: "a" }), name: "b" }, "a")).toEqual({ error: "Сервер «b» уже есть" });
  });

  test("the whole file as typed, or a Russian error for text that is not JSON", () => {
    expect(configFromText('{"mcpServers": {}}')).toEqual({ config: { mcpServers: {} } });
    expect(configFromText("{").error).toMatch(/^Текст не разбирается как JSON: /);
  });

  test.each([
    ["no project", null, false],
    ["a project without files", { servers: [], trusted: false, changed: false, error: null, file: "" }, false],
    ["an untrusted project: its rows come besides the user's", { servers: [{ name: "x" }], trusted: false, changed: false, file: "/p/.mcp.json" }, false],
    ["a trusted project with servers: they hide the user's of the same name", { servers: [{ name: "x" }], trusted: true, changed: false, file: "/p/.mcp.json" }, true],
    ["a trusted project whose file holds no server", { servers: [], trusted: true, changed: false, file: "/p/.mcp.json" }, false],
  ])("the user's configuration from the list with %s: hidden %s", (_, project, hidden) => {
    expect(userConfigHidden(project)).toBe(hidden);
  });
});

describe("asking the list again", () => {
  test.each([
    [["connected", "error", "disabled", "untrusted"], false],
    [["connected", "connecting"], true],
    [["disconnected"], true],
    [[], false],
  ])("rows %j: %s", (states, settling) => {
    expect(rowsSettling(states.map((state) => ({ state })))).toBe(settling);
  });

  test("after 1, 2, 4… seconds, at most 32", () => {
    const delays = [];
    let delay = 0;
    for (let i = 0; i < 8; i += 1) delays.push((delay = nextPollDelay(delay)));
    expect(delays).toEqual([1000, 2000, 4000, 8000, 16000, 32000, 32000, 32000]);
  });
});

test.each([
  [1, "1 инструмент"],
  [3, "3 инструмента"],
  [11, "11 инструментов"],
  [22, "22 инструмента"],
  [0, "0 инструментов"],
])("%i tools", (count, text) => {
  expect(toolCountLabel(count)).toBe(text);
});

describe("a chat's banner for its project", () => {
  const mcp = (change) => ({ servers: [{ name: "s", kind: "stdio", what: "srv" }], trusted: false, changed: false, error: null, file: "/p/.mcp.json", ...change });
  const hooks = (change) => ({ files: ["/p/.velmo/hooks.json"], hooks: [{ event: "Stop", matcher: null, command: "x", timeout: 60 }], trusted: false, changed: false, ...change });
  const none = { files: [], hooks: [], trusted: false, changed: false };
  test.each([
    ["nothing known", null, null, null],
    ["trusted servers and hooks", mcp({ trusted: true }), hooks({ trusted: true }), null],
    ["a project file with no server, untrusted", mcp({ servers: [] }), none, null],
    ["a broken project file: nothing to trust", mcp({ servers: [], error: "ошибка JSON в /p/.mcp.json: …" }), none, null],
    ["untrusted servers", mcp(), none, { tab: "mcp", text: "В папке проекта есть MCP-серверы: они не запускаются, пока вы им не доверяете." }],
    ["untrusted hooks", null, hooks(), { tab: "hooks", text: "В папке проекта есть хуки: они не запускаются, пока вы им не доверяете." }],
    ["both, the servers' tab first", mcp(), hooks(), { tab: "mcp", text: "В папке проекта есть MCP-серверы и хуки: они не запускаются, пока вы им не доверяете." }],
    [
      "hooks changed since trusted, servers trusted",
      mcp({ trusted: true }),
      hooks({ changed: true }),
      { tab: "hooks", text: "Хуки папки проекта изменились после одобрения и не запускаются, пока вы не одобрите их снова." },
    ],
    [
      "servers changed",
      mcp({ changed: true }),
      none,
      { tab: "mcp", text: "MCP-серверы папки проекта изменились после одобрения и не запускаются, пока вы не одобрите их снова." },
    ],
  ])("%s", (_, mcpAnswer, hooksAnswer, need) => {
    expect(projectTrustNeed(mcpAnswer, hooksAnswer)).toEqual(need);
  });
});

describe("what a project's confirmation lists of a server", () => {
  test.each([
    ["a program alone", { name: "s", kind: "stdio", what: "run a", env: [], headers: [], vars: [] }, { head: "s: run a", details: [] }],
    [
      "its environment, headers and the variables of yours it takes",
      {
        name: "s",
        kind: "http",
        what: "http://127.0.0.1:9/mcp",
        env: [{ name: "PYTHONPATH", value: "•••" }],
        headers: [{ name: "Authorization", value: "•••${TOKEN}" }],
        vars: ["TOKEN"],
      },
      {
        head: "s: http://127.0.0.1:9/mcp",
        details: ["окружение: PYTHONPATH=•••", "заголовок: Authorization: •••${TOKEN}", "из вашего окружения: TOKEN"],
      },
    ],
    ["an answer without the lists", { name: "s", what: "run" }, { head: "s: run", details: [] }],
  ])("%s", (_, server, lines) => {
    expect(serverTrustLines(server)).toEqual(lines);
  });
});
