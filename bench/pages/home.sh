#!/usr/bin/env bash
# The member's home page "/e/u" (20 devices, 10 lists) under wrk: pages_server pinned to
# one core with one I/O thread, its model built and its page rendered at every request,
# against a baseline pages_server built from an earlier commit, the two alternated in the
# same run (goal: at least 3 times the baseline's pages per second).
#   bash bench/pages/home.sh <baseline-pages_server> [rounds] [seconds] [connections]
# The baseline: `git archive <commit> | tar -x -C /tmp/base`, this bench/pages copied over
# its own (the same records on both sides), then `cmake -S /tmp/base -B /tmp/base/build-bench
# -G Ninja -DCMAKE_BUILD_TYPE=Release -DZELVOH_TESTS=OFF -DZELVOH_BENCH=ON` and
# `cmake --build /tmp/base/build-bench --target pages_server`.
set -euo pipefail
cd "$(dirname "$0")/../.."
baseline=${1:?usage: home.sh <baseline-pages_server> [rounds] [seconds] [connections]}
rounds=${2:-3}
duration=${3:-10}
connections=${4:-64}

source bench/load_common.sh pages_server
rps() { awk '/^Requests\/sec:/ {print $2}'; }

# Serves with the binary, loads "/e/u" and prints its pages per second and CPU per page.
measure() {
  local binary=$1 port token pid before after rate
  port=$(free_port)
  taskset -c 0 "$binary" "$port" seed/repository/dynamic/tpl "$work/token" 1 > "$work/server.log" 2>&1 &
  pid=$!
  pids+=("$pid")
  wait_port "$port" /e/cookies-consent.js
  token=$(cat "$work/token")
  page=$(curl -s -H "Cookie: zelvo-token=$token" "http://127.0.0.1:$port/e/u")
  grep -q "0.bench.d19" <<<"$page" && grep -q "Next week 8" <<<"$page" || { echo "not the home page: $page" >&2; exit 1; }
  before=$(awk '{print $14 + $15}' "/proc/$pid/stat")
  rate=$(taskset -c 1-3 wrk -t 2 -c "$connections" -d "${duration}s" -H "Cookie: zelvo-token=$token" \
    "http://127.0.0.1:$port/e/u" | rps)
  after=$(awk '{print $14 + $15}' "/proc/$pid/stat")
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  python3 -c "r=float('$rate'); t=($after-$before)/$(getconf CLK_TCK); print(f'{r:.0f} {t / (r * $duration) * 1e6:.0f}')"
}

echo "== load before: $(cut -d' ' -f1-3 /proc/loadavg)"
ratios=()
for round in $(seq "$rounds"); do
  read -r old oldCpu < <(measure "$baseline")
  read -r new newCpu < <(measure build-bench/bench/pages/pages_server)
  ratio=$(python3 -c "print(f'{$new / $old:.2f}')")
  ratios+=("$ratio")
  echo "round $round: baseline ${old} pages/s (${oldCpu} us CPU/page), now ${new} pages/s (${newCpu} us CPU/page): ${ratio}x"
done
echo "== load after: $(cut -d' ' -f1-3 /proc/loadavg)"
python3 -c "import statistics, sys; m = statistics.median(map(float, sys.argv[1:])); print(f'median {m:.2f}x (goal >= 3x)'); sys.exit(0 if m >= 3 else 1)" "${ratios[@]}"
