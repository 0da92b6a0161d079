#!/usr/bin/env bash
# The chat store as whole processes against plain tools over the same files, on a store made
# once (bench/local_chats_probe make): each pair of commands alternates A, B, A, B … RUNS times
# (default 7) after one uncounted pair, so that other work on the machine falls on both alike;
# the medians of wall time and the median of the pairs' ratios are printed.
#
#   list 10 000 chats        local_chats_probe list   vs  find -printf of each file's time and size
#   search for a text found  local_chats_probe search vs  rg -i -F -l over the chat files
#   nowhere
#   open a 50 MB chat        local_chats_probe open   vs  simdjson_read (read + simdjson parse)
#   memory after opening     local_chats_probe memory: what the process keeps after the answer
#   a 1000-message chat      to the page, against the file's size
#
# Usage: bench/local-chats.sh [BUILD_FOLDER] [STORE_FOLDER]   (defaults: build, /tmp/velmo-chats-bench;
#        needs local_chats_probe and simdjson_read, and rg). PROBE=/path/to/local_chats_probe
#        times another build of the probe (an older commit's) against the same tools.
set -euo pipefail
build=${1:-build}
store=${2:-/tmp/velmo-chats-bench}
runs=${RUNS:-7}
probe=${PROBE:-$build/bench/local_chats_probe}
simdjson=$build/bench/simdjson_read
[[ -d $store/list ]] || "$probe" make "$store"

now() { date +%s%N; }
# One run of a command, its output dropped; prints its wall time in nanoseconds.
timed() {
  local start
  start=$(now)
  "$@" >/dev/null
  echo $(($(now) - start))
}
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

pair() {
  local name=$1 a=$2 b=$3 i ta tb as="" bs="" rs=""
  timed $a >/dev/null
  timed $b >/dev/null
  for ((i = 0; i < runs; i++)); do
    ta=$(timed $a)
    tb=$(timed $b)
    as+="$ta"$'\n'
    bs+="$tb"$'\n'
    rs+=$(awk -v a="$ta" -v b="$tb" 'BEGIN { printf "%.4f", a / b }')$'\n'
  done
  printf '%-28s A %7.1f ms  B %7.1f ms  A/B %.2f (median of %d pairs)\n' "$name" \
    "$(printf '%s' "$as" | median | awk '{ print $1 / 1e6 }')" "$(printf '%s' "$bs" | median | awk '{ print $1 / 1e6 }')" \
    "$(printf '%s' "$rs" | median)" "$runs"
}

pair "list 10 000 chats" "$probe list $store/list" "find $store/list/chats -printf %T@\t%s\t%p\n"
pair "search, found nowhere" "$probe search $store/list nowhere-to-be-found" "rg -i -F -l nowhere-to-be-found $store/list/chats"
pair "open a 50 MB chat" "$probe open $store/big big" "$simdjson $store/big/chats/big.jsonl"
"$probe" memory "$store/mid" mid
