#!/usr/bin/env bash
# The two commands of the README:
#   ./make.sh run    installs what is missing, builds and starts the program
#   ./make.sh test   installs what is missing, builds and runs every test
# BUILD (folder), BUILD_TYPE and JOBS can be set in the environment.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")"

build=${BUILD:-build}
build_type=${BUILD_TYPE:-RelWithDebInfo}
jobs=${JOBS:-$(nproc)}

# A fresh clone in another folder reuses the compiler cache: paths below this folder are hashed
# as relative ones, and the build folder (named in the debug information) is left out of the
# hash. Precompiled headers are off when ccache is there (cmake/Velmo.cmake).
export CCACHE_BASEDIR=$PWD
export CCACHE_NOHASHDIR=1
export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime

build_all() {
  scripts/install-deps
  # The interface's packages (ui/), which the build runs to make the pages.
  scripts/install-ui
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="$build_type"
  cmake --build "$build" -j "$jobs"
}

case "${1:-}" in
  run)
    build_all
    shift
    # On a machine without a display the program starts in a private session (scripts/run-velmo).
    exec scripts/run-velmo "$build/velmo" "$@"
    ;;
  test)
    build_all
    # The npm packages that tests run as peers.
    scripts/install-node-peers "$build"
    cd "$build"
    exec ctest --output-on-failure --timeout 600 -j "$jobs"
    ;;
  *)
    echo "usage: ./make.sh run|test" >&2
    exit 2
    ;;
esac
