#!/usr/bin/env bash
# Builds the benchmarks (release) with their peers installed; run a bench/ program or script afterwards.
# Arguments name the only targets to build (all by default).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh --bench
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DZELVOH_TESTS=OFF -DZELVOH_BENCH=ON >/dev/null
cmake --build build-bench -j "${ZELVOH_JOBS:-$(nproc)}" ${1:+--target "$@"}
