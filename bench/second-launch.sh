#!/usr/bin/env bash
# A second launch's hand-over (bench/second_launch_bench.cpp): the single-instance lock in this
# process, then the program on the GTK back end (tests/desktop_gtk/velmo_gtk_e2e_app) inside one
# private GUI session (tests/support/gui/gui-session): RUNS (default 20) second launches with a
# deep link while the first instance runs.
#
# Usage: bench/second-launch.sh [BUILD_FOLDER]   (default: build; needs second_launch_bench)
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(cd "${1:-$here/build}" && pwd)
bench=$build/bench/second_launch_bench
for program in "$bench" "$build/tests/desktop_gtk/velmo_gtk_e2e_app"; do
  [ -x "$program" ] || { echo "second-launch: build it first: cmake --build $build --target benchmarks ($program)" >&2; exit 2; }
done
exec "$here/tests/support/gui/gui-session" -- "$bench" --program "${RUNS:-20}"
