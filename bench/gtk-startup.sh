#!/usr/bin/env bash
# Start-up of the application on the GTK back end, under Xvfb in a private GUI session: starts it
# RUNS times (default 10) and prints the median time from exec to the answer of the page's first
# command (settings_get, as the page reports it), then the private memory (Private_Dirty of
# /proc/PID/smaps_rollup) of the UI process and of each WebKit process once idle, as medians over
# the runs. Until the program's own start-up lands, the application is the end-to-end test
# application (tests/desktop_gtk/e2e_app.cpp), which is that start-up's desktop part.
#
# Usage: bench/gtk-startup.sh [BUILD_FOLDER]   (default: build; needs velmo_gtk_e2e_app built)
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(cd "${1:-$here/build}" && pwd)
app=$build/tests/desktop_gtk/velmo_gtk_e2e_app
[ -x "$app" ] || { echo "gtk-startup: build velmo_gtk_e2e_app first ($app)" >&2; exit 2; }
export BENCH_APP=$app BENCH_RUNS=${RUNS:-10} BENCH_IDLE=${IDLE_SECONDS:-3}

exec "$here/tests/support/gui/gui-session" -- bash -c '
set -euo pipefail
set -m
median() { sort -n | awk "{ v[NR] = \$1 } END { if (NR == 0) print \"-\"; else if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }"; }
private_kb() { awk "/^Private_Dirty:/ { print \$2 }" "/proc/$1/smaps_rollup" 2>/dev/null || echo 0; }
out=$GUI_SESSION_ROOT/bench
mkdir -p "$out"
: > "$out/startup_ms"; : > "$out/ui_kb"; : > "$out/web_kb"; : > "$out/network_kb"; : > "$out/other_kb"
for run in $(seq "$BENCH_RUNS"); do
  log=$out/run-$run.log
  start=$(date +%s%N)
  "$BENCH_APP" > "$log" 2>/dev/null &
  pid=$!
  for _ in $(seq 600); do grep -q "\"report\":\"settings\"" "$log" && break; sleep 0.05; done
  answered=$(grep -o "\"report\":\"settings\",\"time_ns\":[0-9]*" "$log" | grep -o "[0-9]*$" || true)
  [ -n "$answered" ] || { echo "run $run: no answer" >&2; kill -KILL -- -$pid; wait $pid 2>/dev/null || true; continue; }
  echo $(( (answered - start) / 1000 )) | awk "{ printf \"%.1f\n\", \$1 / 1000 }" >> "$out/startup_ms"
  sleep "$BENCH_IDLE"
  private_kb $pid >> "$out/ui_kb"
  # Every process below the UI process (the web processes may sit under bubblewrap).
  declare -A parent=()
  for stat in /proc/[0-9]*/stat; do
    line=$(cat "$stat" 2>/dev/null) || continue
    rest=${line##*) }
    read -r _state ppid _ <<< "$rest"
    child=${stat#/proc/}; child=${child%/stat}
    parent[$child]=$ppid
  done
  for child in "${!parent[@]}"; do
    up=${parent[$child]}
    while [ -n "$up" ] && [ "$up" != "$pid" ] && [ "$up" -gt 1 ]; do up=${parent[$up]:-}; done
    [ "$up" = "$pid" ] || continue
    name=$(cat "/proc/$child/comm" 2>/dev/null || echo "?")
    case "$name" in
      WebKitWebProces*) private_kb "$child" >> "$out/web_kb" ;;
      WebKitNetworkPr*) private_kb "$child" >> "$out/network_kb" ;;
      *) echo "$(private_kb "$child") $name" >> "$out/other_kb" ;;
    esac
  done
  unset parent
  kill -TERM -- -$pid 2>/dev/null || true
  wait $pid 2>/dev/null || true
done
echo "runs: $(wc -l < "$out/startup_ms")"
echo "exec -> first command answered (median): $(median < "$out/startup_ms") ms   [all: $(tr "\n" " " < "$out/startup_ms")]"
echo "Private_Dirty once idle (median over runs):"
echo "  UI process:              $(median < "$out/ui_kb") kB"
echo "  WebKitWebProcess:        $(median < "$out/web_kb") kB   ($(wc -l < "$out/web_kb") samples)"
echo "  WebKitNetworkProcess:    $(median < "$out/network_kb") kB   ($(wc -l < "$out/network_kb") samples)"
if [ -s "$out/other_kb" ]; then
  echo "  other processes below it (median kB, name):"
  awk "{ print \$2 }" "$out/other_kb" | sort -u | while read -r name; do
    echo "    $(awk -v n="$name" "\$2 == n { print \$1 }" "$out/other_kb" | median) $name"
  done
fi
'
