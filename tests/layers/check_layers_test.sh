#!/usr/bin/env bash
# scripts/check-layers on a small tree of its own: each case writes one include (or one layers
# line, or one module folder) and expects the checker's verdict.
# usage: check_layers_test.sh CHECK_LAYERS
set -uo pipefail
check=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0

module() {
  mkdir -p "$tmp/src/$1"
  echo "velmo_module(velmo_$1 CORE)" > "$tmp/src/$1/CMakeLists.txt"
}

# expect VERDICT(pass|fail) NAME LAYERS_EXTRA FILE INCLUDE [MODULE]: a fresh tree with one more
# layers line, one include and one more module folder, and the checker's verdict on it.
expect() {
  local verdict=$1 name=$2 extra=$3 file=$4 include=$5
  rm -rf "$tmp/src"
  for m in common storage desktop commands top ${6:-}; do module "$m"; done
  printf 'layer: common\nlayer: storage desktop\nlayer: commands\nlayer: top\n%b' "$extra" > "$tmp/src/layers.txt"
  if [ -n "$file" ]; then
    mkdir -p "$(dirname "$tmp/src/$file")"
    printf '#include "%s"\n' "$include" > "$tmp/src/$file"
  fi
  local output got=pass
  output=$("$check" "$tmp" 2>&1) || got=fail
  if [ "$got" != "$verdict" ]; then
    echo "FAIL $name: expected $verdict, got $got: $output"
    failures=$((failures + 1))
  fi
}

expect pass "downward include" "" top/top.cpp storage/storage.hpp
expect pass "a module's own header" "" storage/storage.cpp storage/storage.hpp
expect fail "upward include" "" common/common.cpp top/top.hpp
expect fail "include beside, not allowed" "" storage/storage.cpp desktop/app.hpp
expect pass "include beside, allowed" 'allow: storage -> desktop\n' storage/storage.cpp desktop/app.hpp
expect pass "command file to the dispatcher" "" storage/storage_commands.cpp commands/command_list.hpp
expect pass "command file to the desktop layer" "" storage/storage_commands.hpp desktop/app.hpp
expect fail "command file to another module above" "" storage/storage_commands.cpp top/top.hpp
expect fail "a module with no place" "" "" "" extra
expect pass "a placed module" 'layer: extra\n' "" "" extra
expect fail "a layers line that names no module" 'layer: gone\n' "" ""

exit $((failures > 0))
