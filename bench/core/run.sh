#!/usr/bin/env bash
# Seal/open throughput of our Coder next to "openssl speed -evp aes-256-gcm" for the same
# record sizes, in one session on one machine. Build first: bash scripts/bench.sh
# Google Benchmark gives binary units (1 G/s = 2^30 bytes/s); openssl speed gives
# thousands of bytes per second.
set -euo pipefail
cd "$(dirname "$0")/../.."
bench=build-bench/bench/core/bench_core
[[ -x "$bench" ]] || { echo "build it first: bash scripts/bench.sh" >&2; exit 1; }
"$bench" --benchmark_min_time=1 --benchmark_repetitions=3 --benchmark_report_aggregates_only=true
echo
echo "== openssl speed (one context, encrypt only) =="
for size in 1024 1048576; do
  openssl speed -evp aes-256-gcm -bytes "$size" -seconds 3 2>/dev/null | tail -1
done
echo
echo "== openssl speed -decrypt (one context, decrypt only) =="
for size in 1024 1048576; do
  openssl speed -decrypt -evp aes-256-gcm -bytes "$size" -seconds 3 2>/dev/null | tail -1
done
echo
echo "== openssl speed -aead (full set-up, update and tag per record) =="
for size in 1024 1048576; do
  openssl speed -aead -evp aes-256-gcm -bytes "$size" -seconds 3 2>/dev/null | tail -1
done
