// What the WebDriver tests of the interface share: the peers they start on 127.0.0.1 (mock-llm,
// the service's fake, the browser's stand-in), the driver, sessions of the program, waits,
// screenshots and the road runner. Runs inside tests/support/gui/gui-session (its own X server,
// buses, HOME and XDG folders); every process it starts leads a process group of its own, and
// every group is ended when the road ends.
import { spawn, execFile } from "node:child_process";
import { createRequire } from "node:module";
import fs from "node:fs";
import net from "node:net";
import path from "node:path";
import { fileURLToPath } from "node:url";

function required(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set (the test runs through ctest)`);
  return value;
}

export const paths = {
  program: required("VELMO_UI_E2E_PROGRAM"),
  fakeService: required("VELMO_UI_E2E_FAKE_SERVICE"),
  // tests/support/fake_provider: scripted replies of a model provider, for the agent's road.
  fakeProvider: required("VELMO_UI_E2E_FAKE_PROVIDER"),
  // tests/support/loopback_sshd: a real sshd on 127.0.0.1, for the roads to a remote folder.
  loopbackSshd: required("VELMO_UI_E2E_LOOPBACK_SSHD"),
  driver: required("VELMO_UI_E2E_DRIVER"),
  build: required("VELMO_UI_E2E_BUILD"),
  here: path.dirname(fileURLToPath(import.meta.url)),
  session: required("GUI_SESSION_ROOT"),
};
paths.shots = path.join(paths.build, "ui-e2e");
paths.mockLlm = path.join(paths.build, "node-peers/node_modules/.bin/mock-llm");

// selenium-webdriver from the interface's packages. Sessions are made against the driver the
// test starts (never through the builder, which may look for a driver of its own).
const selenium = createRequire(path.join(required("VELMO_UI_E2E_UI"), "package.json"))("selenium-webdriver");
const seleniumHttp = createRequire(path.join(required("VELMO_UI_E2E_UI"), "package.json"))("selenium-webdriver/http");
export const { By, Key, until, Capabilities, WebDriver } = selenium;

// --- waits ---

// Polls `probe` until it returns a value other than undefined, null or false; fails after
// `limitMs` with `what`.
// How long a wait may take before the road counts it as hung: long enough for a busy machine of
// two cores, so that only a real hang fails.
export const HANG_MS = 60000;

export async function waitFor(what, probe, limitMs = HANG_MS, everyMs = 50) {
  const giveUp = Date.now() + limitMs;
  let last;
  for (;;) {
    try {
      const value = await probe();
      if (value !== undefined && value !== null && value !== false) return value;
    } catch (error) {
      last = error;
    }
    if (Date.now() > giveUp) throw new Error(`timed out after ${limitMs} ms waiting for ${what}${last ? `: ${last.message}` : ""}`);
    await new Promise((resolve) => setTimeout(resolve, everyMs));
  }
}

// --- processes ---

const started = [];

// Starts a process in a group of its own; its output goes to <session>/<name>.log and is kept.
// `input`: text written to its standard input, which then closes.
export function startProcess(name, command, args, { env = {}, input = null } = {}) {
  const log = fs.openSync(path.join(paths.session, `${name}.log`), "a");
  const child = spawn(command, args, {
    env: { ...process.env, ...env },
    stdio: [input === null ? "ignore" : "pipe", "pipe", "pipe"],
    detached: true,
  });
  if (input !== null) child.stdin.end(input);
  let output = "";
  const keep = (chunk) => {
    output += chunk.toString();
    fs.writeSync(log, chunk);
  };
  child.stdout.on("data", keep);
  child.stderr.on("data", keep);
  const ended = new Promise((resolve) => child.on("exit", (code, signal) => resolve({ code, signal })));
  const entry = { name, child, ended, log };
  started.push(entry);
  return {
    pid: child.pid,
    ended,
    output: () => output,
    waitForOutput: (pattern, limitMs = HANG_MS) =>
      waitFor(`${name} to print ${pattern}`, () => {
        if (child.exitCode !== null) throw new Error(`${name} ended:\n${output}`);
        return output.match(pattern);
      }, limitMs),
  };
}

// Ends a group: TERM, then KILL after a short grace.
async function endGroup({ child, ended }) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  const signal = (name) => {
    try {
      process.kill(-child.pid, name);
    } catch {}
  };
  signal("SIGTERM");
  const grace = new Promise((resolve) => setTimeout(resolve, 3000, "late"));
  if ((await Promise.race([ended, grace])) === "late") signal("SIGKILL");
  await ended;
}

export async function stopAll() {
  for (const entry of started.splice(0).reverse()) {
    await endGroup(entry);
    fs.closeSync(entry.log);
  }
}

export async function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// --- peers ---

// mock-llm on 127.0.0.1: an OpenAI-compatible server whose answers the test sets with rules.
export async function startMockLlm() {
  const config = path.join(paths.session, "mock-llm.yaml");
  fs.writeFileSync(config, "rules: []\n");
  const port = await freePort();
  const server = startProcess("mock-llm", paths.mockLlm, ["--config", config], {
    env: { HOST: "127.0.0.1", PORT: String(port) },
  });
  await server.waitForOutput(`server running on 127.0.0.1:${port}`);
  const url = `http://127.0.0.1:${port}`;
  await waitFor("mock-llm to be ready", async () => (await fetch(`${url}/ready`)).ok);
  return {
    url,
    // Replaces the rules; a streamed answer comes in pieces of `chunkSize` characters,
    // `chunkIntervalMs` apart.
    async setRules(rules, { chunkSize = 50, chunkIntervalMs = 50 } = {}) {
      const answer = await fetch(`${url}/config`, {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify({ streaming: { chunkSize, chunkIntervalMs }, rules }),
      });
      if (!answer.ok) throw new Error(`mock-llm refused the rules: ${answer.status} ${await answer.text()}`);
    },
  };
}

// A rule answering the chat requests that `match` (JMESPath over the request) selects with a
// whole reply of `text`, streamed when the request asks for a stream.
export function chatRule(match, text, model = "e2e-model") {
  const content = {
    id: "chatcmpl-e2e",
    object: "chat.completion",
    model,
    choices: [{ message: { role: "assistant", content: text }, finish_reason: "stop" }],
  };
  return { path: "^/v1/chat/completions$", method: "POST", match, response: { status: 200, content: JSON.stringify(content) } };
}

// The models list of the provider's "/v1/models".
export function modelsRule(ids) {
  const content = { object: "list", data: ids.map((id) => ({ id, object: "model", owned_by: "e2e" })) };
  return { path: "^/v1/models$", method: "GET", response: { status: 200, content: JSON.stringify(content) } };
}

// A private keyring with an unlocked login collection on the session's bus, where the program
// keeps its secrets (the providers' keys, the sign-in).
export async function startKeyring() {
  startProcess("keyring", "gnome-keyring-daemon", ["--foreground", "--unlock", "--components=secrets"], { input: "pass" });
  await run("gdbus", ["wait", "--session", "--timeout", "10", "org.freedesktop.secrets"]);
}

// The service's fake; the browser's stand-in reads the sign-in's redirect from `folder`.
export async function startFakeService(folder) {
  const service = startProcess("fake-service", paths.fakeService, [folder]);
  const [, site] = await service.waitForOutput(/^site (\S+)$/m);
  return { site };
}

// Makes `exec` the session's default application for the media types (a desktop entry and the
// default applications list in XDG_DATA_HOME); the types of earlier calls stay in the list.
export function installApplication(entry, name, exec, types) {
  const applications = path.join(required("XDG_DATA_HOME"), "applications");
  fs.mkdirSync(applications, { recursive: true });
  fs.writeFileSync(
    path.join(applications, entry),
    ["[Desktop Entry]", "Type=Application", `Name=${name}`, `Exec=${exec}`, `MimeType=${types.join(";")};`, "NoDisplay=true", ""].join("\n"),
  );
  const list = path.join(applications, "mimeapps.list");
  if (!fs.existsSync(list)) fs.writeFileSync(list, "[Default Applications]\n");
  fs.appendFileSync(list, types.map((type) => `${type}=${entry}\n`).join(""));
}

// The session's default browser for http and https addresses: browser.mjs records each address
// it is given in <folder>/opened.txt and plays the browser's part of the sign-in.
export function installBrowser(folder) {
  const exec = `${process.execPath} ${path.join(paths.here, "browser.mjs")} ${folder} %u`;
  installApplication("velmo-e2e-browser.desktop", "Test browser", exec, ["x-scheme-handler/http", "x-scheme-handler/https"]);
  return { opened: () => (fs.existsSync(path.join(folder, "opened.txt")) ? fs.readFileSync(path.join(folder, "opened.txt"), "utf8").split("\n").filter(Boolean) : []) };
}

// The loopback SSH server with `hosts` mapped to it in the test client's configuration
// (tests/support/ssh/ssh reads it); its sessions' HOME is a folder of the session's own, whose
// start files the targets' login shells read. The program's shared connections (its data
// directory's "ssh" folder) are ended with the server, since they outlive the program.
export async function startLoopbackSshd(hosts = []) {
  const masters = path.join(required("VELMO_HOME"), "ssh");
  const home = path.join(paths.session, "remote-home");
  fs.mkdirSync(home, { recursive: true });
  const server = startProcess("sshd", paths.loopbackSshd, ["--masters", masters, "--home", home, ...hosts]);
  const [, port, user, config] = await server.waitForOutput(/^sshd (\d+) (\S+) (\S+)$/m);
  return { port: Number(port), user, config };
}

// What a program needs to reach that server: the test client first on its PATH, and the
// client's configuration.
export function sshEnvironment({ config }) {
  return { PATH: `${path.join(paths.here, "../support/ssh")}:${process.env.PATH}`, VELMO_TEST_SSH_CONFIG: config };
}

// --- the driver and the program ---

// WebKitWebDriver on a free loopback port; the program it starts inherits `env`.
export async function startDriver(env = {}) {
  const port = await freePort();
  startProcess("webdriver", paths.driver, [`--port=${port}`, "--host=127.0.0.1"], { env });
  const url = `http://127.0.0.1:${port}`;
  await waitFor("the driver to listen", async () => (await fetch(`${url}/status`)).ok);
  return url;
}

// Starts the program through the driver and waits for its main page.
export async function openProgram(driverUrl) {
  const executor = new seleniumHttp.Executor(new seleniumHttp.HttpClient(driverUrl));
  const capabilities = new Capabilities({ "webkitgtk:browserOptions": { binary: paths.program, args: [] } });
  let timer;
  const limit = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error("the driver did not reach the program within 60 s")), 60000);
  });
  const driver = await Promise.race([WebDriver.createSession(executor, capabilities), limit]).finally(() => clearTimeout(timer));
  await driver.manage().setTimeouts({ script: HANG_MS });
  await waitFor("the main page", async () => (await driver.executeScript("return document.readyState")) === "complete");
  return driver;
}

// The content-policy violations the page has recorded (policy_record.js); fails when the
// recorder is missing.
export async function policyViolations(driver) {
  const seen = await driver.executeScript("return window.__velmoPolicyViolations || null");
  if (!seen) throw new Error("the page has no policy recorder");
  return seen;
}

// --- the page ---

// The element(s) with a data-test name, and more of a selector after it ("[data-id='x']").
export const hook = (name, more = "") => By.css(`[data-test="${name}"]${more}`);

// The first such element that is shown; `shown` false takes the first one there (a switch's own
// checkbox is transparent over its track).
export async function find(driver, name, more = "", limitMs = HANG_MS, shown = true) {
  return waitFor(`[data-test=${name}]${more}`, async () => {
    for (const element of await driver.findElements(hook(name, more))) {
      if (!shown || (await element.isDisplayed())) return element;
    }
    return null;
  }, limitMs);
}

export async function click(driver, name, more = "", limitMs = HANG_MS) {
  const element = await find(driver, name, more, limitMs);
  await waitFor(`[data-test=${name}]${more} to be enabled`, () => element.isEnabled(), limitMs);
  await element.click();
  return element;
}

// Replaces a field's text with `text` as a person types it.
export async function type(driver, name, text, more = "") {
  const element = await find(driver, name, more);
  await element.clear();
  // Keys, so that the page hears of the change (an emptied field: a space typed and deleted).
  await element.sendKeys(text || ` ${Key.BACK_SPACE}`);
  return element;
}

// Picks the option with `value` of a select.
export async function choose(driver, name, value, more = "") {
  const select = await find(driver, name, more);
  await select.click();
  await select.findElement(By.css(`option[value="${value}"]`)).click();
  await waitFor(`${name} to be ${value}`, async () => (await select.getAttribute("value")) === value);
}

export async function texts(driver, name, more = "") {
  return Promise.all((await driver.findElements(hook(name, more))).map((element) => element.getAttribute("textContent")));
}

// --- screenshots ---

// The screen as PNG in <build>/ui-e2e/<name>.png: the windows as a person sees them, with the
// dialogs outside the web view. (The driver's own screenshot of the web view never answers under
// Xvfb.)
export async function shot(name) {
  fs.mkdirSync(paths.shots, { recursive: true });
  const file = path.join(paths.shots, `${name}.png`);
  await run("import", ["-display", process.env.DISPLAY, "-window", "root", file]);
  return file;
}

// A command's standard output as bytes.
export function runBytes(command, args) {
  return new Promise((resolve, reject) =>
    execFile(command, args, { timeout: HANG_MS, encoding: "buffer" }, (error, stdout, stderr) =>
      error ? reject(new Error(`${command} ${args.join(" ")}: ${error.message}\n${stderr}`)) : resolve(stdout),
    ),
  );
}

export function run(command, args) {
  return new Promise((resolve, reject) =>
    execFile(command, args, { timeout: HANG_MS }, (error, stdout, stderr) =>
      error ? reject(new Error(`${command} ${args.join(" ")}: ${error.message}\n${stderr}`)) : resolve(stdout),
    ),
  );
}

// --- the road ---

// Runs `steps` ({name, run}) in order, each with the state the earlier ones left in `context`
// (context.step is the running step's NN-name, for screenshots of its own); after each, a
// screenshot NN-name.png and a check that no content-policy violation happened.
// Stops at the first failure (screenshot NN-name-failed.png) and ends every process started.
export async function road(title, prefix, steps, context) {
  let failed = false;
  let index = 0;
  // The screenshots of this road's last run go first.
  fs.mkdirSync(paths.shots, { recursive: true });
  const ours = new RegExp(`^${prefix}\\d\\d-.*\\.png$`);
  for (const name of fs.readdirSync(paths.shots)) if (ours.test(name)) fs.rmSync(path.join(paths.shots, name));
  try {
    for (const step of steps) {
      index += 1;
      const label = `${prefix}${String(index).padStart(2, "0")}-${step.name}`;
      const began = Date.now();
      context.step = label;
      try {
        await step.run(context);
        if (context.driver) {
          await shot(label);
          const violations = await policyViolations(context.driver);
          if (violations.length) throw new Error(`content-policy violations: ${JSON.stringify(violations)}`);
        }
        console.log(`ok ${index} - ${step.name} (${Date.now() - began} ms)`);
      } catch (error) {
        failed = true;
        console.log(`not ok ${index} - ${step.name}: ${error.stack || error}`);
        await shot(`${label}-failed`).catch(() => {});
        break;
      }
    }
  } finally {
    if (context.driver) await context.driver.quit().catch(() => {});
    await stopAll();
  }
  console.log(failed ? `${title}: failed` : `${title}: ${steps.length} steps passed`);
  process.exitCode = failed ? 1 : 0;
}
