#!/usr/bin/env bash
# The search tools beside the command-line tools they are measured against, run by hand:
#   bench/search/run.sh [--cores CPUS] [build folder]      (default: $BUILD, else build/)
# Installs the benchmark's packages (packages.txt), makes two trees under <build>/search-bench
# once (a generated git repository, make_tree.py; the Linux 6.1 sources, git-initialised so that
# their .gitignore files count), then for every case checks that both sides find the same files
# (Glob: the same set of paths; Grep: the same number of matching files) and times them with
# hyperfine (warm caches, the output read through a pipe), on all CPUs and on the CPUs given by
# --cores (a taskset list, default 0,1). Glob prints every path on both sides.
# Ours is <build>/bench/search/search_driver as it was built (run.sh builds nothing: build the
# target search_driver first); without it only the other side is timed. Both sides run with one
# private, empty HOME, so that no global excludes file of the user counts.
# The table of mean times is printed at the end and kept in <build>/search-bench/results.md.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(cd "$here/../.." && pwd)
usage() {
  echo "usage: run.sh [--cores CPUS] [build folder]   (CPUS as taskset -c takes them: 0,1 or 0-3)" >&2
  exit 2
}
pinned=0,1
while [ $# -gt 0 ]; do
  case $1 in
    --cores) [ $# -ge 2 ] || usage; pinned=$2; shift 2 ;;
    --cores=*) pinned=${1#--cores=}; shift ;;
    -h | --help) usage ;;
    -*) usage ;;
    *) break ;;
  esac
done
[ $# -le 1 ] || usage
[[ $pinned =~ ^[0-9]+(-[0-9]+)?(,[0-9]+(-[0-9]+)?)*$ ]] || { echo "run.sh: --cores $pinned is not a CPU list" >&2; usage; }
build=${1:-${BUILD:-build}}
case $build in /*) ;; *) build=$repo/$build ;; esac
work=$build/search-bench
driver=$build/bench/search/search_driver
linux_tarball=/usr/src/linux-source-6.1.tar.xz

"$repo/scripts/install-deps" "$here/packages.txt"
mkdir -p "$work/home"
export HOME=$work/home
unset XDG_CONFIG_HOME GIT_CONFIG_GLOBAL

# The number of CPUs in a taskset list ("0,2-5" is 5).
cpu_count() {
  python3 -c '
import sys
n = 0
for part in sys.argv[1].split(","):
    first, _, last = part.partition("-")
    n += int(last or first) - int(first) + 1
print(n)' "$1"
}
pinned_count=$(cpu_count "$pinned")

# Ours: the driver that is there, never built here (a build could change what is measured).
have_ours=false
if [ -x "$driver" ]; then
  have_ours=true
else
  echo "run.sh: no search_driver in $build (cmake --build $build --target search_driver); timing the other tools alone" >&2
fi

# Makes tree $1 by the command after it unless its stamp says it is there: into $1.new, moved to
# $1 when complete, so that an interrupted run leaves nothing that looks finished.
make_once() {
  local tree=$1 stamp=$2
  shift 2
  if [ -d "$tree" ] && [ "$(cat "$tree.stamp" 2>/dev/null)" = "$stamp" ]; then
    return
  fi
  echo "run.sh: making $tree" >&2
  rm -rf "$tree" "$tree.new" "$tree.stamp"
  local started=$SECONDS
  "$@" "$tree.new"
  mv "$tree.new" "$tree"
  echo "$stamp" >"$tree.stamp"
  echo "run.sh: $tree made in $((SECONDS - started)) s, $(du -sh "$tree" | cut -f1)" >&2
}

# Debian's tarball ends the top .gitignore with "/*" and "!/debian/" (its packaging repository
# holds only debian/), which would hide the whole tree; those two lines go, the kernel's stay.
unpack_linux() {
  mkdir "$1"
  tar -xJf "$linux_tarball" -C "$1" --strip-components=1
  sed -i -e '\|^/\*$|d' -e '\|^!/debian/$|d' "$1/.gitignore"
  git init -q "$1"
}

tree_a=$work/generated
tree_b=$work/linux-6.1
make_once "$tree_a" "make_tree.py $(python3 "$here/make_tree.py" --version) seed 25" \
  python3 "$here/make_tree.py" --seed 25
make_once "$tree_b" "$(dpkg-query -W -f='${Package} ${Version}' linux-source-6.1), top-level /* dropped" unpack_linux

# One word for a command line that hyperfine splits itself (--shell=none).
quoted() {
  printf "'%s'" "${1//\'/\'\\\'\'}"
}

rows=()

# Mean seconds of command $2 (0-based) in hyperfine's JSON file $1, as milliseconds.
mean_ms() {
  python3 -c 'import json, sys; print("%.1f" % (json.load(open(sys.argv[1]))["results"][int(sys.argv[2])]["mean"] * 1000))' "$1" "$2"
}

# Says whether both sides count the same hits; a mismatch is told loudly (the case is still timed).
check_counts() {
  local label=$1 ours=$2 peer_name=$3 peer=$4
  if [ "$ours" = "$peer" ]; then
    echo "== $label: $ours files, $peer_name the same"
  else
    mismatch "$label: ours $ours files, $peer_name $peer"
  fi
}

mismatch() {
  echo "!! ============================================================" >&2
  echo "!! MISMATCH $1" >&2
  echo "!! ============================================================" >&2
}

# Says whether the sorted path lists $2 (ours) and $4 (the peer's, named $3) are the same set;
# a mismatch is told loudly with a few paths that only one side has.
check_paths() {
  local label=$1 ours=$2 peer_name=$3 peer=$4
  if cmp -s "$ours" "$peer"; then
    echo "== $label: $(wc -l <"$ours") paths, $peer_name the same"
    return
  fi
  mismatch "$label: ours $(wc -l <"$ours") paths, $peer_name $(wc -l <"$peer")"
  echo "!! only ours:" >&2
  LC_ALL=C comm -23 "$ours" "$peer" | head -n 5 | sed 's/^/!!   /' >&2
  echo "!! only $peer_name:" >&2
  LC_ALL=C comm -13 "$ours" "$peer" | head -n 5 | sed 's/^/!!   /' >&2
}

# Times one case in folder $3 on all CPUs and on the pinned ones: our command line $4 (empty:
# none) beside the peer's, $5 naming it and $6 its command line (both already quoted for
# hyperfine); a row per run.
time_case() {
  local label=$1 tree=$2 dir=$3 ours=$4 peer_name=$5 peer=$6
  local cores prefix shown json commands ours_ms peer_ms ratio
  for cores in all "$pinned"; do
    prefix=""
    shown=all
    if [ "$cores" != all ]; then
      prefix="taskset -c $cores "
      shown="$pinned_count ($cores)"
    fi
    json=$work/last-run.json
    commands=()
    if [ -n "$ours" ]; then
      commands+=(-n ours "$prefix$ours")
    fi
    commands+=(-n "$peer_name" "$prefix$peer")
    echo "== $label, tree $tree, cores: $shown"
    local failures=()
    if [ "${ignore_failure:-false}" = true ]; then
      failures=(--ignore-failure)
    fi
    if ! (cd "$dir" && hyperfine --shell=none --output=pipe --warmup 2 "${failures[@]}" --export-json "$json" \
      "${commands[@]}"); then
      echo "!! hyperfine failed for $label on tree $tree" >&2
      rows+=("| $label | $tree | $shown | failed | failed | |")
      continue
    fi
    if [ -n "$ours" ]; then
      ours_ms=$(mean_ms "$json" 0)
      peer_ms=$(mean_ms "$json" 1)
      ratio=$(python3 -c 'import sys; print("%.2f" % (float(sys.argv[1]) / float(sys.argv[2])))' "$ours_ms" "$peer_ms")
    else
      ours_ms="—"
      peer_ms=$(mean_ms "$json" 0)
      ratio="—"
    fi
    rows+=("| $label | $tree | $shown | $ours_ms | $peer_ms | $ratio |")
  done
}

# Glob with pattern $3 in tree $1 (folder $2) beside fd with the arguments after it. Both sides
# print every path they find: ours absolute (the folder in front), fd's relative to the folder;
# the two lists are compared as sets, then the two commands timed.
glob_case() {
  local tree=$1 dir=$2 pattern=$3
  shift 3
  local input label="Glob \`$pattern\` · fd" peer="fdfind" arg ours=""
  input="{\"pattern\": \"$pattern\"}"
  for arg in "$@"; do
    peer+=" $(quoted "$arg")"
  done
  local peer_list=$work/paths-fd.txt ours_list=$work/paths-ours.txt
  (cd "$dir" && fdfind "$@") | LC_ALL=C sort >"$peer_list"
  if $have_ours; then
    if "$driver" --all glob "$dir" "$input" >"$ours_list.raw"; then
      awk -v folder="$dir/" 'index($0, folder) == 1 { $0 = substr($0, length(folder) + 1) } { print }' \
        "$ours_list.raw" | LC_ALL=C sort >"$ours_list"
      check_paths "$label, tree $tree" "$ours_list" fd "$peer_list"
    else
      mismatch "$label, tree $tree: search_driver failed"
    fi
    rm -f "$ours_list.raw"
    ours="$(quoted "$driver") --all glob $(quoted "$dir") $(quoted "$input")"
  else
    echo "== $label, tree $tree: fd finds $(wc -l <"$peer_list") paths (no search_driver: ours skipped)"
  fi
  time_case "$label" "$tree" "$dir" "$ours" fd "$peer"
}

# Grep with the JSON input $4 in tree $1 (folder $2), labelled $3, beside rg with the arguments
# after it. The files that match are counted on both sides first (rg -l with the same arguments
# less its mode). rg ends with 1 when nothing matches, so failures are not errors here.
grep_case() {
  local tree=$1 dir=$2 label="Grep $3 · rg" input=$4
  shift 4
  local peer="rg" arg counting=()
  for arg in "$@"; do
    peer+=" $(quoted "$arg")"
    case $arg in -n | -C1 | --count-matches) ;; *) counting+=("$arg") ;; esac
  done
  local peer_count ours="" ours_count
  peer_count=$(cd "$dir" && { rg -l "${counting[@]}" || true; } | wc -l)
  if $have_ours; then
    ours_count=$("$driver" --count grep "$dir" "$input") || ours_count="failed"
    check_counts "$label, tree $tree" "$ours_count" rg "$peer_count"
    ours="$(quoted "$driver") grep $(quoted "$dir") $(quoted "$input")"
  else
    echo "== $label, tree $tree: rg finds $peer_count files (no search_driver: ours skipped)"
  fi
  ignore_failure=true time_case "$label" "$tree" "$dir" "$ours" rg "$peer"
}

# An expression with a few hundred matches in each tree.
declare -A expression=(
  [a]='frobnicate_needle\(\d+\)'
  [b]='EXPORT_SYMBOL_GPL\(usb_\w+\)'
)
# head_limit large enough that nothing stops early.
all=100000000

# The cases, a function per kind.
for entry in "a:$tree_a" "b:$tree_b"; do
  tree=${entry%%:*}
  dir=${entry#*:}
  glob_case "$tree" "$dir" '**/*.c' --type f --glob '*.c'
  glob_case "$tree" "$dir" '**/*' --type f
  glob_case "$tree" "$dir" 'drivers/**/*.h' --type f --glob '*.h' drivers
  re=${expression[$tree]}
  re_json=${re//\\/\\\\}
  grep_case "$tree" "$dir" 'a literal found nowhere' "{\"pattern\": \"zq_never_found_qz\", \"head_limit\": $all}" \
    -l --max-filesize 8M zq_never_found_qz
  grep_case "$tree" "$dir" 'content, context 1' \
    "{\"pattern\": \"$re_json\", \"output_mode\": \"content\", \"context\": 1, \"head_limit\": $all}" \
    -n -C1 --max-filesize 8M "$re"
  grep_case "$tree" "$dir" 'count' "{\"pattern\": \"$re_json\", \"output_mode\": \"count\", \"head_limit\": $all}" \
    --count-matches --max-filesize 8M "$re"
  grep_case "$tree" "$dir" 'type c' "{\"pattern\": \"$re_json\", \"type\": \"c\", \"head_limit\": $all}" \
    -t c -l --max-filesize 8M "$re"
done

{
  echo
  echo "Search benchmark, $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) CPUs, pinned runs on $pinned; mean wall times (hyperfine, warm caches)"
  echo "a: generated tree ($tree_a), b: Linux 6.1 ($tree_b)"
  echo
  echo "| case | tree | cores | ours (ms) | peer (ms) | ratio |"
  echo "|---|---|---|---|---|---|"
  printf '%s\n' "${rows[@]}"
} | tee "$work/results.md"
