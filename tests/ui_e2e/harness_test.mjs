// The harness itself: the driver starts the program, drives its main page and sees the page's
// policy recorder.
import { openProgram, road, startDriver } from "./harness.mjs";

const context = {};
await road("harness", "h", [
  {
    name: "start",
    async run(c) {
      c.driver = await openProgram(await startDriver());
    },
  },
], context);
