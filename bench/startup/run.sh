#!/usr/bin/env bash
# Start-up at repository scale and the hash index beside xxhsum, in one run on one machine.
#
#   bash bench/startup/run.sh            # LISTS="2500 5000 10000" ACCOUNTS="1000 4000" by default
#
# 1. For each list count: a repository of 1,000 accounts and that many lists of 200 tracks
#    (media absent) is generated; the helper binary (release) starts on it twice, first
#    computing its hash index, then loading it; seconds to listen, peak memory and phases.
# 2. Account loading alone at 1,000 and 4,000 accounts.
# 3. The index of 20,000 to 80,000 files loaded and saved; index builds on 1, 2 and all
#    cores beside xxhsum on the same files, one process and one per core.
# The machine's load is printed before and after. Nothing here runs in the test suite.
set -euo pipefail
cd "$(dirname "$0")/../.."
export ZELVOH_JOBS=${ZELVOH_JOBS:-4}
bash scripts/bench.sh
bin=$PWD/build-bench
work=${ZELVOH_BENCH_STARTUP_DIR:-/tmp/zelvoh-bench-startup}
mkdir -p "$work"
settings=$work/settings.json
if [ ! -f "$settings" ]; then
  key="$(od -An -N44 -tx1 /dev/urandom | tr -d ' \n')"
  (umask 077 && printf '{"SHARED_DURABLE_CODER": "%s"}\n' "$key" >"$settings")
fi
export ZELVOH_SETTINGS=$settings

echo "== machine"
nproc
uptime

start_on() {  # <label> <make_repository options...>
  local label=$1
  shift
  local repo=$work/$label/repository conf=$work/$label/conf
  # The first start on a fresh repository computes the hash index, later ones load it.
  if [ ! -f "$work/$label/made" ]; then
    rm -rf "$work/$label"
    mkdir -p "$work/$label"
    /usr/bin/time -f "generated $label in %e s" "$bin/bench/repository/make_repository" -repository "$repo" -conf "$conf" "$@"
    touch "$work/$label/made"
    echo "$label (index computed): $(python3 bench/startup/start_helper.py "$bin/app/zelvoh" "$repo" "$conf")"
  fi
  echo "$label (index loaded):   $(python3 bench/startup/start_helper.py "$bin/app/zelvoh" "$repo" "$conf")"
}

echo "== start-up: 1,000 accounts, lists of 200 tracks, media absent"
for lists in ${LISTS:-2500 5000 10000}; do
  start_on "lists-$lists" -accounts 1000 -lists "$lists" -tracks 200 -catalogue 20000
done

echo "== account loading"
for accounts in ${ACCOUNTS:-1000 4000}; do
  start_on "accounts-$accounts" -accounts "$accounts" -lists 0
done

echo "== hash index: load, save, build"
export ZELVOH_BENCH_DIR=${ZELVOH_BENCH_DIR:-/tmp/zelvoh-bench-hash}
"$bin/bench/hash/bench_hash_index" --benchmark_counters_tabular=true --benchmark_filter='IndexLoad|IndexSave|IndexPlain'
bytes=$(find "$ZELVOH_BENCH_DIR/plain" -type f -name '*.bin' -printf '%s\n' | awk '{s+=$1} END {print s}')
xxh() {  # <processes>
  local start end
  start=$(date +%s.%N)
  find "$ZELVOH_BENCH_DIR/plain" -type f -name '*.bin' -print0 | xargs -0 -P "$1" -n 200 xxhsum -H64 -q >/dev/null
  end=$(date +%s.%N)
  awk -v b="$bytes" -v s="$start" -v e="$end" -v p="$1" 'BEGIN {printf "xxhsum -H64, %d process(es): %.0f MiB/s\n", p, b/(e-s)/1048576}'
}
for p in 1 2 "$(nproc)"; do xxh "$p"; done
uptime
