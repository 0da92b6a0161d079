// The GUI session's default browser in the WebDriver tests (harness.mjs installs it for http and
// https addresses): appends each address it is given to <folder>/opened.txt; for the service's
// sign-in page it plays the person who signs in there, going back to the program's redirect
// address with a code and the attempt's state (which the service's fake wrote to
// <folder>/sign-in-start.json when the program started the sign-in).
// Usage: browser.mjs FOLDER URL
import fs from "node:fs";
import path from "node:path";

const [folder, address] = process.argv.slice(2);
const log = (line) => fs.appendFileSync(path.join(folder, "browser.log"), `${line}\n`);
fs.appendFileSync(path.join(folder, "opened.txt"), `${address}\n`);

if (new URL(address).pathname === "/signin-page") {
  const start = path.join(folder, "sign-in-start.json");
  const giveUp = Date.now() + 60000; // only a hang ends the wait
  while (!fs.existsSync(start)) {
    if (Date.now() > giveUp) {
      log("no sign-in start was heard");
      process.exit(1);
    }
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  const { redirect, state } = JSON.parse(fs.readFileSync(start, "utf8"));
  fs.rmSync(start);
  const back = new URL(redirect);
  back.searchParams.set("code", "e2e-code");
  back.searchParams.set("state", state);
  const answer = await fetch(back);
  log(`${back.pathname} answered ${answer.status}`);
}
