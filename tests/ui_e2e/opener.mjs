// The GUI session's default application for Markdown files and folders in the WebDriver tests
// (a road installs it): appends each address it is given to <folder>/opened-files.txt.
// Usage: opener.mjs FOLDER URL
import fs from "node:fs";
import path from "node:path";

const [folder, address] = process.argv.slice(2);
fs.appendFileSync(path.join(folder, "opened-files.txt"), `${address}\n`);
