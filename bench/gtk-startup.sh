#!/usr/bin/env bash
# Start-up of the program on the GTK back end against its floor, under Xvfb in one private GUI
# session (tests/support/gui/gui-session), with WebKit's sandbox as the session sets it (on
# wherever bubblewrap can run).
#
#   floor  bench/gtk_floor: one window, one web view with web processes in the sandbox, a page
#          from a custom scheme whose inline script posts one message through a script-message
#          handler with reply. The time is taken when that message reaches the UI process, which
#          answers it at once.
#   velmo  bench/velmo_probe: the program's own start (src/main.cpp: configuration, add-ons,
#          set-up, menus, menu-bar item, the hidden main window with the embedded interface),
#          built with one difference (see velmo_probe.cpp): the interface's main module calls
#          settings_get as its first command, and the time is taken when
#          the back end hands WebKit the answer to it (the first answer the program gives a
#          page), read where the program calls WebKit for that. The page then calls ui_ready, so
#          that the window shows as the floor's does.
#
# Each time is from just before exec (the shell's clock) to that moment (CLOCK_REALTIME, written
# by the process). Runs alternate floor, velmo, floor, ... RUNS times each (default 10) after one
# uncounted pair (the first start fills the disk cache and the data folders), so that noise from
# other work on the machine falls on both alike; the medians, their ratio and the median of the
# ratios of neighbouring runs are printed. After each run's answer the processes sit
# IDLE_SECONDS (default 3); then the private memory (Private_Dirty of /proc/PID/smaps_rollup) of
# the UI process and of every process below it (the web and network processes, under bubblewrap)
# is read, as medians over the runs.
#
# Usage: bench/gtk-startup.sh [BUILD_FOLDER]   (default: build; needs gtk_floor and velmo_probe)
#        VELMO=/path/to/velmo_probe bench/gtk-startup.sh   (another build of the probe, say an
#        older commit's, against this build's floor)
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(cd "${1:-$here/build}" && pwd)
export BENCH_FLOOR=$build/bench/gtk_floor BENCH_VELMO=${VELMO:-$build/bench/velmo_probe}
for program in "$BENCH_FLOOR" "$BENCH_VELMO"; do
  [ -x "$program" ] || { echo "gtk-startup: build them first: cmake --build $build --target benchmarks ($program)" >&2; exit 2; }
done
export BENCH_RUNS=${RUNS:-10} BENCH_IDLE=${IDLE_SECONDS:-3}

exec "$here/tests/support/gui/gui-session" -- bash -c '
set -euo pipefail
set -m # each program leads its own process group
median() { sort -n | awk "{ v[NR] = \$1 } END { if (NR == 0) print \"-\"; else if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }"; }
private_kb() { awk "/^Private_Dirty:/ { print \$2 }" "/proc/$1/smaps_rollup" 2>/dev/null || echo 0; }
out=$GUI_SESSION_ROOT/bench
mkdir -p "$out"
for who in floor velmo; do
  for file in ms ui_kb web_kb network_kb total_kb other_kb; do : > "$out/$who.$file"; done
done

# The process ids below $1 (the web processes sit under bubblewrap).
descendants() {
  local -A parent=()
  local stat line rest child up _state ppid
  for stat in /proc/[0-9]*/stat; do
    line=$(cat "$stat" 2>/dev/null) || continue
    rest=${line##*) }
    read -r _state ppid _ <<< "$rest"
    child=${stat#/proc/}; child=${child%/stat}
    parent[$child]=$ppid
  done
  for child in "${!parent[@]}"; do
    up=${parent[$child]}
    while [ -n "$up" ] && [ "$up" != "$1" ] && [ "$up" -gt 1 ]; do up=${parent[$up]:-}; done
    [ "$up" = "$1" ] && echo "$child"
  done
}

# run WHO PROGRAM COUNTED: one start, its time and (when counted) its memory.
run() {
  local who=$1 program=$2 counted=$3 log start pid answered child name kb ui web=0 network=0 total
  log=$out/$who.log
  start=$(date +%s%N)
  "$program" > "$log" 2>"$out/$who.err" &
  pid=$!
  answered=
  for _ in $(seq 400); do
    answered=$(grep -o "\"answered_ns\":[0-9]*" "$log" | grep -o "[0-9]*$" || true)
    [ -n "$answered" ] && break
    sleep 0.05
  done
  if [ -z "$answered" ]; then
    echo "$who: no answer within 20 s" >&2
    kill -KILL -- -$pid 2>/dev/null || true
    wait $pid 2>/dev/null || true
    return
  fi
  if [ "$counted" = 1 ]; then
    awk -v ns=$(( answered - start )) "BEGIN { printf \"%.1f\n\", ns / 1e6 }" >> "$out/$who.ms"
    sleep "$BENCH_IDLE"
    ui=$(private_kb $pid)
    total=$ui
    for child in $(descendants $pid); do
      name=$(cat "/proc/$child/comm" 2>/dev/null || echo "?")
      kb=$(private_kb "$child")
      total=$(( total + kb ))
      case "$name" in
        WebKitWebProces*) web=$(( web + kb )) ;;
        WebKitNetworkPr*) network=$(( network + kb )) ;;
        *) echo "$kb $name" >> "$out/$who.other_kb" ;;
      esac
    done
    echo $ui >> "$out/$who.ui_kb"; echo $web >> "$out/$who.web_kb"
    echo $network >> "$out/$who.network_kb"; echo $total >> "$out/$who.total_kb"
  fi
  kill -TERM -- -$pid 2>/dev/null || true
  wait $pid 2>/dev/null || true
}

# A program built moments ago has its file in the page cache as pages not yet written back; the
# process that maps them counts them as its private memory until then. Written back first.
sync
run floor "$BENCH_FLOOR" 0
run velmo "$BENCH_VELMO" 0
for _ in $(seq "$BENCH_RUNS"); do
  run floor "$BENCH_FLOOR" 1
  run velmo "$BENCH_VELMO" 1
done

mb() { awk "{ printf \"%.1f\", \$1 / 1024 }"; }
floor_ms=$(median < "$out/floor.ms"); velmo_ms=$(median < "$out/velmo.ms")
echo "exec -> first page message answered, median of $(wc -l < "$out/velmo.ms") runs each:"
echo "  floor: $floor_ms ms   [all: $(tr "\n" " " < "$out/floor.ms")]"
echo "  velmo: $velmo_ms ms   [all: $(tr "\n" " " < "$out/velmo.ms")]"
awk -v f="$floor_ms" -v v="$velmo_ms" "BEGIN { if (f > 0) printf \"  ratio of the medians velmo / floor: %.3f\n\", v / f }"
echo "  median ratio of neighbouring runs: $(paste "$out/floor.ms" "$out/velmo.ms" | awk "\$1 > 0 { printf \"%.3f\n\", \$2 / \$1 }" | median)"
echo "Private_Dirty once idle, median MB:   floor   velmo"
for part in ui web network total; do
  printf "  %-28s %7s %7s\n" "$part" "$(median < "$out/floor.${part}_kb" | mb)" "$(median < "$out/velmo.${part}_kb" | mb)"
done
for who in floor velmo; do
  [ -s "$out/$who.other_kb" ] || continue
  echo "  other processes below $who (median kB, name):"
  awk "{ print \$2 }" "$out/$who.other_kb" | sort -u | while read -r name; do
    echo "    $(awk -v n="$name" "\$2 == n { print \$1 }" "$out/$who.other_kb" | median) $name"
  done
done
'
