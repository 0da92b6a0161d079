// The page's one store of the listed slash commands and skills, per project folder (slash.js),
// shared by the composer's suggestions and the expansion on sending.
import { invoke } from "../shared/api.js";
import { slashLists } from "./slash.js";

export const chatSlashLists = slashLists((name, args) => invoke(name, args));
