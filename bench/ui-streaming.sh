#!/usr/bin/env bash
# The interface while a 50 KB reply streams at about 100 events a second, in the real web engine
# over WebDriver: the road of tests/ui_e2e/streaming_test.mjs (tests/ui_e2e/streaming_road.mjs),
# timed from the chat view's User Timing entries and an animation-frame loop. For the page's
# first reply and for the big one it prints each frame's work, the gaps between animation frames
# (a gap longer than one frame, 16.7 ms, means a main-thread task as much longer) and the time
# from the last event to the first frame that shows the last word. Runs in one private GUI
# session (tests/support/gui/gui-session) with the peers the test starts.
#
# Usage: bench/ui-streaming.sh [BUILD_FOLDER]   (default: build; needs velmo_ui_e2e,
#        ui_e2e_fake_service, scripts/install-ui and scripts/install-node-peers BUILD_FOLDER)
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(cd "${1:-$here/build}" && pwd)
export VELMO_UI_E2E_PROGRAM=$build/tests/ui_e2e/velmo_ui_e2e
export VELMO_UI_E2E_FAKE_SERVICE=$build/tests/ui_e2e/ui_e2e_fake_service
export VELMO_UI_E2E_DRIVER=${VELMO_UI_E2E_DRIVER:-$(command -v WebKitWebDriver || true)}
export VELMO_UI_E2E_UI=$here/ui VELMO_UI_E2E_BUILD=$build
for program in "$VELMO_UI_E2E_PROGRAM" "$VELMO_UI_E2E_FAKE_SERVICE" "$VELMO_UI_E2E_DRIVER" \
  "$build/node-peers/node_modules/.bin/mock-llm"; do
  [ -x "$program" ] || { echo "ui-streaming: missing $program" >&2; exit 2; }
done
exec "$here/tests/support/gui/gui-session" -- node "$here/bench/ui_streaming.mjs"
