#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test twice: with AddressSanitizer
# and UndefinedBehaviorSanitizer (the fuzz targets replay their seed corpus there too),
# then optimised as the release binary is built, where other faults show (an allocator
# that reuses addresses, code the optimiser moves). Arguments go to both ctest runs. A
# compile of src/ or app/ that prints a warning, in either build, fails the run, and so
# does a file of src/ or app/ that does not compile alone (the unity units compile eight
# files together, where a missing include goes unseen; a syntax-only compile of each file
# with the build's own flags, run in parallel, finds it).
# Last, builds every fuzz target with clang and libFuzzer and runs each for a few
# seconds (ZELVOH_FUZZ_SECONDS, default 5).
#
# With --tsan: builds the HTTP and helper tests with ThreadSanitizer in ./build-tsan and
# runs them (the other arguments go to the test binaries, e.g. --gtest_filter=...),
# instead of the above.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
jobs=${ZELVOH_JOBS:-$(nproc)}
# A clone in another folder still finds the objects compiled in this one.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
if [ "${1:-}" = "--tsan" ]; then
  shift
  cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DZELVOH_TSAN=ON \
    -DZELVOH_TESTS=ON >/dev/null
  cmake --build build-tsan -j "$jobs" --target test_http test_helper
  export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
  for binary in test_http test_helper; do
    "build-tsan/tests/$binary" "$@"
  done
  exit 0
fi
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# The steps of a build's output (each from its "[n/N]" line to the next) that print a
# warning and name a file of the project's own code, under src/ or app/ (given from the
# project's folder or relative to a build folder); exit status 1 when there is one. A
# warning's context lines ("inlined from ... at src/...") count: a warning reported inside
# a library header is still caused by the line of our code they name.
own_warnings() {
  awk -v root="$PWD/" '
    function flush() {
      if (warned && own) { printf "%s", block; found = 1 }
      block = ""; warned = 0; own = 0
    }
    /^\[[0-9]+\/[0-9]+\] / { flush() }
    { block = block $0 "\n" }
    /warning:/ { warned = 1 }
    index($0, root "src/") || index($0, root "app/") || /(^|[[:space:]("'\''])(\.\.\/)*(src|app)\// { own = 1 }
    END { flush(); exit found ? 1 : 0 }' "$1"
}

run() {
  local build=$1 alone=$2
  shift 2
  # Line tables are enough for the sanitizers' and debuggers' traces, at a fraction of
  # the compile and link cost of full debug information.
  # Eight files of a library to a compile unit: the templates every file instantiates
  # (JSON, formatting, containers) are compiled once per unit instead of once per file,
  # which more than halves the libraries' compile time.
  cmake -S . -B "$build" -G Ninja -DZELVOH_TESTS=ON -DCMAKE_CXX_FLAGS_DEBUG=-g1 \
    -DCMAKE_UNITY_BUILD=ON -DCMAKE_UNITY_BUILD_BATCH_SIZE=8 "$@" >/dev/null
  # A warning in our own code fails the run once its tests have run. The compiler cache
  # replays a cached compile's warnings, so a warm build shows them as a cold one does;
  # only the files compiled by this build are seen.
  cmake --build "$build" -j "$jobs" 2>&1 | tee "$build/build-output.txt"
  local warned=0 notAlone=0
  own_warnings "$build/build-output.txt" >"$build/own-warnings.txt" || warned=1
  if ((alone)); then
    python3 scripts/compile-alone.py "$build" "$jobs" 2>"$build/compile-alone.txt" || notAlone=1
  fi
  ctest --test-dir "$build" -j "$jobs" --output-on-failure --no-tests=error "${ctestArgs[@]}"
  if ((warned)); then
    cat "$build/own-warnings.txt" >&2
    echo "test.sh: the build in $build printed warnings in src/ or app/ (above); fix them" >&2
  fi
  if ((notAlone)); then
    cat "$build/compile-alone.txt" >&2
    echo "test.sh: files of src/ or app/ do not compile alone (above); include what they use" >&2
  fi
  if ((warned || notAlone)); then exit 1; fi
}

ctestArgs=("$@")
SECONDS=0
run "${ZELVOH_TEST_BUILD:-build-sanitize}" 1 -DCMAKE_BUILD_TYPE=Debug -DZELVOH_SANITIZE=ON -DZELVOH_FUZZ_REPLAY=ON
echo "sanitizer build and tests: ${SECONDS} s"
SECONDS=0
run "${ZELVOH_OPTIMISED_BUILD:-build-optimised}" 0 -DCMAKE_BUILD_TYPE=Release
echo "optimised build and tests: ${SECONDS} s"
SECONDS=0
ZELVOH_JOBS=$jobs bash scripts/fuzz.sh --each "${ZELVOH_FUZZ_SECONDS:-5}"
echo "fuzz targets built with clang and run: ${SECONDS} s"
