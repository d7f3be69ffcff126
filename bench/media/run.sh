#!/usr/bin/env bash
# Normalisation of 20 three-minute tracks through our code beside a shell script running
# the same ffprobe and ffmpeg commands, alternately, in one session on one machine; the
# ratio of the mean wall times closes the output (goal: at most 1.05).
set -euo pipefail
cd "$(dirname "$0")/../.."
bash scripts/bench.sh bench_media
out=/tmp/zelvoh-bench-media.json
./build-bench/bench/media/bench_media --benchmark_repetitions="${REPETITIONS:-3}" \
  --benchmark_enable_random_interleaving=true --benchmark_out="$out" --benchmark_out_format=json
python3 - "$out" <<'PY'
import json, sys
runs = json.load(open(sys.argv[1]))["benchmarks"]
mean = {r["run_name"]: r["real_time"] for r in runs if r.get("aggregate_name") == "mean"}
ours, script = mean["BM_DoublePassNormalizeLoudness/iterations:1/real_time"], mean["BM_ShellScript/iterations:1/real_time"]
print(f"ours {ours:.2f} s, script {script:.2f} s, ratio {ours / script:.3f}")
PY
