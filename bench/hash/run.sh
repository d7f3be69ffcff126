#!/usr/bin/env bash
# Index build throughput next to xxhsum over the same plain files, same machine, same run.
set -euo pipefail
cd "$(dirname "$0")/../.."
bash scripts/bench.sh
dir=${ZELVOH_BENCH_DIR:-/tmp/zelvoh-bench-hash}
export ZELVOH_BENCH_DIR=$dir
./build-bench/bench/hash/bench_hash_index --benchmark_counters_tabular=true | tee /tmp/zelvoh-bench-hash.txt
bytes=$(find "$dir/plain" -type f -name '*.bin' -printf '%s\n' | awk '{s+=$1} END {print s}')
start=$(date +%s.%N)
find "$dir/plain" -type f -name '*.bin' -print0 | xargs -0 -n 2000 xxhsum -H64 -q >/dev/null
end=$(date +%s.%N)
awk -v b="$bytes" -v s="$start" -v e="$end" 'BEGIN {printf "xxhsum -H64 (1 thread): %.0f MiB/s\n", b/(e-s)/1048576}'
