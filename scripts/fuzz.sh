#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang (address and undefined-behaviour
# sanitizers, in ./build-fuzz) and runs them.
#
#   bash scripts/fuzz.sh                  every target, 60 s each, one after the other
#   bash scripts/fuzz.sh fuzz_http 600    one target for ten minutes
#   bash scripts/fuzz.sh --replay         every target over its seed corpus only
#   bash scripts/fuzz.sh --each 5         every target, 5 s each (the test command's step)
#
# New inputs go to build-fuzz/corpus/<target>, findings to build-fuzz/findings/; a finding
# that is fixed joins fuzz/corpus/<target> so that the replay keeps it fixed.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
build=${ZELVOH_FUZZ_BUILD:-build-fuzz}
# Eight files to a unit and line tables only, as the test command builds.
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZELVOH_FUZZ=ON \
  -DZELVOH_TESTS=OFF -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DCMAKE_UNITY_BUILD=ON -DCMAKE_UNITY_BUILD_BATCH_SIZE=8 >/dev/null
cmake --build "$build" -j "${ZELVOH_JOBS:-$(nproc)}" --target fuzz_targets

targets=()
for source in fuzz/fuzz_*.cpp; do targets+=("$(basename "$source" .cpp)"); done
# The targets that write files (untar, bundles, list files) run many times faster on a
# memory file system.
if [[ -z "${TMPDIR:-}" && -d /dev/shm && -w /dev/shm ]]; then export TMPDIR=/dev/shm; fi
# The targets' scratch folders go into one folder of this run, emptied after each target
# and removed when the run ends (done, failed, Ctrl-C or TERM): a target ended by a signal,
# the kernel's out-of-memory killer or a crash leaves its files behind, where its own exit
# would have removed them.
scratch=$(mktemp -d "${TMPDIR:-/tmp}/zelvoh-fuzz-run.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
export TMPDIR=$scratch
clearScratch() { find "$scratch" -mindepth 1 -maxdepth 1 -exec rm -rf {} +; }
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

dictOf() {
  case "$1" in
    fuzz_http) echo "-dict=fuzz/http.dict" ;;
    fuzz_template) echo "-dict=fuzz/template.dict" ;;
    fuzz_programs) echo "-dict=fuzz/programs.dict" ;;
    fuzz_records | fuzz_lists | fuzz_journal | fuzz_json) echo "-dict=fuzz/json.dict" ;;
    fuzz_events) echo "-dict=fuzz/events.dict" ;;
  esac
}

if [[ "${1:-}" == "--replay" ]]; then
  for t in "${targets[@]}"; do
    status=0
    "$build/fuzz/$t" -runs=0 "fuzz/corpus/${t#fuzz_}" 2>"$build/replay-$t.log" || status=$?
    clearScratch
    if [[ $status -ne 0 ]]; then cat "$build/replay-$t.log" >&2; echo "fuzz replay failed: $t" >&2; exit 1; fi
  done
  echo "fuzz replay: ${#targets[@]} targets over their corpus, no finding"
  exit 0
fi

seconds=${2:-60}
if [[ "${1:-}" == "--each" ]]; then
  seconds=${2:-5}
elif [[ $# -ge 1 ]]; then
  targets=("$1")
fi
mkdir -p "$build/findings"
for t in "${targets[@]}"; do
  name=${t#fuzz_}
  mkdir -p "$build/corpus/$name"
  echo "== $t for ${seconds}s" >&2
  # Standard output is closed: some parsers print there, which would only slow the runs.
  status=0
  # shellcheck disable=SC2046
  "$build/fuzz/$t" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2560 -print_final_stats=1 -close_fd_mask=1 \
    -artifact_prefix="$build/findings/$name-" $(dictOf "$t") "$build/corpus/$name" "fuzz/corpus/$name" || status=$?
  clearScratch
  if [[ $status -ne 0 ]]; then echo "fuzzing failed: $t (status $status)" >&2; exit "$status"; fi
done
echo "fuzzing: ${#targets[@]} targets, ${seconds} s each, no finding"
