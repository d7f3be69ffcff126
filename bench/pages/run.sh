#!/usr/bin/env bash
# The deactivated-member page under load: wrk against pages_server pinned to one core
# with one I/O thread, the page rendered from the shipped templates with its model built
# from the registry at every request (goal: at least 2,000 pages per second per core).
#   bash bench/pages/run.sh [seconds] [connections]
set -euo pipefail
cd "$(dirname "$0")/../.."
duration=${1:-10}
connections=${2:-32}

source bench/load_common.sh pages_server
rps() { awk '/^Requests\/sec:/ {print $2}'; }

port=$(free_port)
taskset -c 0 build-bench/bench/pages/pages_server "$port" seed/repository/dynamic/tpl "$work/token" 1 \
  > "$work/server.log" 2>&1 &
pids+=("$!")
wait_port "$port" /e/cookies-consent.js
token=$(cat "$work/token")
path="/e/d/edit/0.bench.g1-0.bench.d1-X"

page=$(curl -s -H "Cookie: zelvo-token=$token" "http://127.0.0.1:$port$path")
grep -q "This member is deactivated" <<<"$page" || { echo "not the deactivated page: $page" >&2; exit 1; }

echo "== load before: $(cut -d' ' -f1-3 /proc/loadavg)"
ours=$(taskset -c 1-3 wrk -t 2 -c "$connections" -d "${duration}s" -H "Cookie: zelvo-token=$token" \
  "http://127.0.0.1:$port$path" | rps)
echo "deactivated page  ${ours} pages/s on one core (goal >= 2000)"
echo "== load after: $(cut -d' ' -f1-3 /proc/loadavg)"
python3 -c "import sys; sys.exit(0 if float('$ours') >= 2000 else 1)"
