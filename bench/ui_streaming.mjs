// The interface test's streaming road (tests/ui_e2e/streaming_road.mjs), timed: see
// bench/ui-streaming.sh.
import { streamingRoad } from "../tests/ui_e2e/streaming_road.mjs";

await streamingRoad("timing a 50 KB reply", "bench-", { timed: true });
