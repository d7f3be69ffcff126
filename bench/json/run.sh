#!/usr/bin/env bash
# Request-body parsing on one core: ours (bench_json) and Python's json.loads on the same
# files, in one session. Build first: bash scripts/bench.sh bench_json
# Google Benchmark gives binary units (1 M/s = 2^20 bytes/s) from CPU time; Python's lines
# give the same unit, also from the process's CPU time, so a busy machine skews neither.
set -euo pipefail
cd "$(dirname "$0")/../.."
bench=build-bench/bench/json/bench_json
[[ -x "$bench" ]] || { echo "build it first: bash scripts/bench.sh bench_json" >&2; exit 1; }
samples=$(mktemp -d)
trap 'rm -rf "$samples"' EXIT
ZELVOH_JSON_SAMPLES=$samples taskset -c 0 "$bench" --benchmark_min_time=1 --benchmark_repetitions=3 \
  --benchmark_report_aggregates_only=true
echo
echo "== python3 json.loads, same files, same core =="
taskset -c 0 python3 - "$samples" <<'PY'
import json, sys, time, os
for name in ("reports.json", "texts.json", "keys200k.json"):
    text = open(os.path.join(sys.argv[1], name), encoding="utf-8").read()
    size = len(text.encode())
    best = None
    for _ in range(5):
        start = time.process_time(); runs = 0
        while time.process_time() - start < 1:
            json.loads(text); runs += 1
        per = (time.process_time() - start) / runs
        best = per if best is None else min(best, per)
    print(f"{name:14} {size/1e6:6.2f} MB  {best*1e3:8.2f} ms  {size/best/2**20:8.1f} MiB/s")
PY
