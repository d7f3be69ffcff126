#!/usr/bin/env bash
# Player channels at scale, in one command: 10,000 subscribers (one per device) held by
# channel_client on one channel_server over loopback; the server's resident memory per
# idle subscriber, its threads, and how long one SendEventsTo("*") of a one-event batch
# takes to reach every client. Exits 1 when a goal is missed. Not part of the tests.
#
#   bash bench/channel/run.sh [subscribers] [rounds]
set -euo pipefail
cd "$(dirname "$0")/../.."
export ZELVOH_JOBS=${ZELVOH_JOBS:-3}
bash scripts/bench.sh channel_server channel_client >/dev/null
bin=$PWD/build-bench/bench/channel
subscribers=${1:-10000}
rounds=${2:-5}
work=$(mktemp -d /tmp/zelvoh-bench-channel-XXXXXX)
ulimit -n "$(ulimit -Hn)"
echo "== machine: $(nproc) cores; load before: $(cut -d' ' -f1-3 /proc/loadavg)"
"$bin/channel_server" 0 "$subscribers" "$work/repository" >"$work/port" 2>"$work/server.log" &
server=$!
trap 'kill $server 2>/dev/null; wait $server 2>/dev/null; rm -rf "$work"' EXIT
for _ in $(seq 600); do
  grep -q "listening on" "$work/port" 2>/dev/null && break
  sleep 0.1
done
port=$(sed -n 's/listening on //p' "$work/port")
status=0
"$bin/channel_client" "$port" "$server" "$subscribers" "$rounds" || status=$?
echo "== load after: $(cut -d' ' -f1-3 /proc/loadavg)"
exit $status
