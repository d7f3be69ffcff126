#!/usr/bin/env bash
# The likes and dislikes page over 1,000 players with a year of history each: the first
# visit (every history read) and the next visits (the syntheses kept), timed by curl from
# another process (goal: a next visit in under 200 ms; it exits 1 when missed).
#   bash bench/pages/likes.sh [step-in-days] [lines-per-file] [next-visits]
set -euo pipefail
cd "$(dirname "$0")/../.."
step=${1:-5}
lines=${2:-40}
visits=${3:-20}

source bench/load_common.sh likes_server

port=$(free_port)
build-bench/bench/pages/likes_server "$port" seed/repository/dynamic/tpl "$work/token" "$step" "$lines" \
  > "$work/server.log" 2>&1 &
pids+=("$!")
for _ in $(seq 600); do grep -q "^listening" "$work/server.log" && break; sleep 0.5; done
wait_port "$port" /e/cookies-consent.js
head -1 "$work/server.log"
token=$(cat "$work/token")
url="http://127.0.0.1:$port/e/likes-dislike/*/10/x"
visit() { curl -s -o "$work/page.html" -w '%{http_code} %{time_total}\n' -H "Cookie: zelvo-token=$token" "$url"; }

read -r status first < <(visit)
[[ "$status" == 200 ]] || { echo "status $status" >&2; cat "$work/page.html" >&2; exit 1; }
grep -q '<tr class="track">' "$work/page.html" || { echo "no track listed" >&2; exit 1; }
echo "first visit  ${first} s"
times=()
for _ in $(seq "$visits"); do read -r _ t < <(visit); times+=("$t"); done
printf '%s\n' "${times[@]}" | python3 -c '
import statistics, sys
t = sorted(float(x) for x in sys.stdin)
median, worst = statistics.median(t), t[-1]
print(f"next visits  median {median*1000:.1f} ms, worst {worst*1000:.1f} ms over {len(t)} (goal < 200 ms)")
sys.exit(0 if median < 0.2 else 1)'
