#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test with AddressSanitizer and
# UndefinedBehaviorSanitizer (the fuzz targets replay their seed corpus there too).
# Arguments go to ctest.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
jobs=${ZELVOH_JOBS:-$(nproc)}
# A clone in another folder still finds the objects compiled in this one.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

run() {
  local build=$1
  shift
  # Line tables are enough for the sanitizers' and debuggers' traces, at a fraction of
  # the compile and link cost of full debug information.
  cmake -S . -B "$build" -G Ninja -DZELVOH_TESTS=ON -DCMAKE_CXX_FLAGS_DEBUG=-g1 "$@" >/dev/null
  cmake --build "$build" -j "$jobs"
  ctest --test-dir "$build" -j "$jobs" --output-on-failure --no-tests=error "${ctestArgs[@]}"
}

ctestArgs=("$@")
SECONDS=0
run "${ZELVOH_TEST_BUILD:-build-sanitize}" -DCMAKE_BUILD_TYPE=Debug -DZELVOH_SANITIZE=ON -DZELVOH_FUZZ_REPLAY=ON
echo "sanitizer build and tests: ${SECONDS} s"
