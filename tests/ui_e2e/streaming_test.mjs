// A 50 KB reply streamed at about 100 events a second in the real web engine (streaming_road.mjs):
// the whole reply is shown, with its formula, and it came in at least 500 events. How smoothly
// the page shows it is bench/ui-streaming.sh's figure.
import { streamingRoad } from "./streaming_road.mjs";

await streamingRoad("streaming a 50 KB reply", "perf-", { timed: false });
