#!/usr/bin/env bash
# Installs what is missing, builds with AddressSanitizer and UndefinedBehaviorSanitizer
# and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
build=${ZELVOH_TEST_BUILD:-build-sanitize}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZELVOH_SANITIZE=ON -DZELVOH_TESTS=ON >/dev/null
cmake --build "$build" -j "${ZELVOH_JOBS:-$(nproc)}"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
ctest --test-dir "$build" -j "${ZELVOH_JOBS:-$(nproc)}" --output-on-failure --no-tests=error "$@"
# Every fuzz target over its seed corpus (clang build in ./build-fuzz): inputs that once
# crashed stay fixed.
bash scripts/fuzz.sh --replay
