#!/usr/bin/env bash
# Player channels at scale, in one command: 10,000 subscribers (one per device) held by
# channel_client on one channel_server over loopback; the server's resident memory per
# idle subscriber, its threads, how long one SendEventsTo("*") of a one-event batch
# takes to reach every client ("x ply", then ten 20 KiB queue events with the server's
# memory after the first and the last), and the same client reading the same frames
# from floor_server, a minimal epoll server (the loopback floor). Then a device's first
# synthesis of a year of history (bench_channel) beside the plain read of the same files:
# goal at most 2x in wall time (the CPU time, helpers included, is shown beside it).
# Exits 1 when a goal is missed. Not part of the tests.
#
#   bash bench/channel/run.sh [subscribers] [rounds] [event bytes of the large rounds]
set -euo pipefail
cd "$(dirname "$0")/../.."
export ZELVOH_JOBS=${ZELVOH_JOBS:-3}
bash scripts/bench.sh channel_server channel_client floor_server bench_channel >/dev/null
bin=$PWD/build-bench/bench/channel
subscribers=${1:-10000}
rounds=${2:-5}
large=${3:-20480}
work=$(mktemp -d /tmp/zelvoh-bench-channel-XXXXXX)
# One descriptor per subscriber on each side, and some room.
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"
server=""
trap '[[ -n $server ]] && kill $server 2>/dev/null; wait 2>/dev/null; rm -rf "$work"' EXIT

# Starts "$@" (a server printing "listening on <port>"); sets server and port.
start() {
  "$@" >"$work/port" 2>"$work/server.log" &
  server=$!
  for _ in $(seq 600); do
    grep -q "listening on" "$work/port" 2>/dev/null && break
    sleep 0.1
  done
  port=$(sed -n 's/listening on //p' "$work/port")
}
stop() {
  kill "$server" 2>/dev/null || true
  wait "$server" 2>/dev/null || true
  server=""
}

echo "== machine: $(nproc) cores; load before: $(cut -d' ' -f1-3 /proc/loadavg)"
status=0
p99s=()
for bytes in 0 "$large"; do
  n=$rounds
  [[ $bytes -gt 0 && $n -lt 10 ]] && n=10
  echo "== ours, event of $bytes bytes"
  rm -rf "$work/repository"
  start "$bin/channel_server" 0 "$subscribers" "$work/repository"
  "$bin/channel_client" "$port" "$server" "$subscribers" "$n" "$bytes" | tee "$work/ours" || status=1
  stop
  echo "== floor, event of $bytes bytes"
  start "$bin/floor_server" 0 "$bytes"
  "$bin/channel_client" "$port" "$server" "$subscribers" "$n" "$bytes" floor | grep -E "^round|^median" | tee "$work/floor" ||
    status=1
  stop
  ours=$(sed -n 's/^median p99: //p' "$work/ours")
  floor=$(sed -n 's/^median p99: //p' "$work/floor")
  verdict=$(awk -v o="$ours" -v f="$floor" 'BEGIN { r = f > 0 ? o / f : 0; printf "%.2f %s", r, (o <= 3 * f ? "met" : "MISSED") }')
  echo "goal: median p99 ${ours} ms <= 3x the floor's ${floor} ms: ratio ${verdict}"
  [[ $verdict == *MISSED ]] && status=1
done
echo "== synthesis first load, load before: $(cut -d' ' -f1-3 /proc/loadavg)"
"$bin/bench_channel" --benchmark_filter='First|Same' --benchmark_repetitions=7 --benchmark_report_aggregates_only=true \
  --benchmark_format=json >"$work/synthesis.json"
python3 - "$work/synthesis.json" <<'PY' || status=1
import json, sys
rows = {r["run_name"]: r for r in json.load(open(sys.argv[1]))["benchmarks"] if r.get("aggregate_name") == "median"}
def pick(prefix):
    return next(r for name, r in rows.items() if name.startswith(prefix))
floor = pick("BM_ReadTheSameLines")
ok = True
for readers in ("1", "4", "0"):
    load = pick("BM_FirstSynthesisOfAYear/readers:" + readers)
    wall, cpu = load["real_time"] / floor["real_time"], load["cpu_time"] / floor["cpu_time"]
    print(f"readers:{readers}: first load {load['real_time']:.2f} ms wall, {load['cpu_time']:.2f} ms CPU; "
          f"plain read {floor['real_time']:.2f} / {floor['cpu_time']:.2f} ms: {wall:.2f}x wall, {cpu:.2f}x CPU")
    if readers == "0":
        ok = wall <= 2
        print(f"goal: first load <= 2x the plain read (wall): {wall:.2f}x {'met' if ok else 'MISSED'}")
sys.exit(0 if ok else 1)
PY
echo "== load after: $(cut -d' ' -f1-3 /proc/loadavg)"
exit $status
