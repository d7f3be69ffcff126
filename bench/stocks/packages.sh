#!/usr/bin/env bash
# The device package benchmark (bench_stocks_packages) and its goals, in one run:
#   warm package  <= 1.5 x GNU tar -cf of the same 500 x 5 MiB media
#   cold package  <= 1.5 x (GNU tar + the sealing time openssl speed -evp aes-256-gcm predicts)
#   bash bench/stocks/packages.sh        (after bash scripts/bench.sh bench_stocks_packages)
set -euo pipefail
cd "$(dirname "$0")/../.."
echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
# Bytes per second of AES-256-GCM on 16 KiB blocks, one core.
speed=$(openssl speed -evp aes-256-gcm -bytes 16384 -seconds 3 2>/dev/null | awk '/^AES-256-GCM|^aes-256-gcm/ {v=$NF} END {sub(/k$/, "", v); print v * 1000}')
json=$(mktemp)
trap 'rm -f "$json"' EXIT
build-bench/bench/stocks/bench_stocks_packages --benchmark_format=json --benchmark_out="$json" --benchmark_out_format=json >/dev/null
python3 - "$json" "$speed" <<'PY'
import json, sys
runs = {b["run_name"].split("/")[0]: b["real_time"] / 1000.0 for b in json.load(open(sys.argv[1]))["benchmarks"]}
speed = float(sys.argv[2])
seal = 500 * 5 * 2**20 / speed
tar, warm, cold = runs["BM_GnuTar"], runs["BM_PackageWarm"], runs["BM_PackageCold"]
print(f"GNU tar {tar:.2f} s; sealing predicted {seal:.2f} s ({speed / 1e9:.2f} GB/s)")
print(f"warm {warm:.2f} s = {warm / tar:.2f} x tar (goal <= 1.5): {'met' if warm <= 1.5 * tar else 'MISSED'}")
print(f"cold {cold:.2f} s = {cold / (tar + seal):.2f} x (tar + sealing) (goal <= 1.5): {'met' if cold <= 1.5 * (tar + seal) else 'MISSED'}")
PY
