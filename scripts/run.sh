#!/usr/bin/env bash
# Builds in release mode and runs the local helper on its defaults, with its
# configuration folder and repository under ./var (ignored by git).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DZELVOH_TESTS=OFF >/dev/null
cmake --build build-release -j "$(nproc)"
mkdir -p var
exec ./build-release/app/zelvoh -conf ./var/conf -repository ./var/repository "$@"
