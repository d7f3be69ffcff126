#!/usr/bin/env bash
# The file service's benchmarks in one run:
#   read     wrk against "/repository/read" of a 1 MiB medium with a byte range, and nginx
#            serving the same file with the same range, the same number of server threads
#            and nginx workers (goal: ours at least 0.8 times nginx's requests per second)
#   hashmap  bench_stocks_hashmaps: 5,000 indexed dependencies (goal: under 10 ms), and
#            200 unindexed 1 MiB dependencies beside xxhsum -H64 on them (goal: within 1.2x)
#   ranks    bench_stocks_rank_removal: every rank removed from lists of 5,000 and 50,000
#            tracks (goals: the larger under 1 s, at most 15x the smaller; exits 1 if missed)
#   bash bench/stocks/run.sh [seconds] [threads] [connections]
set -euo pipefail
cd "$(dirname "$0")/../.."
duration=${1:-10}
threads=${2:-4}
connections=${3:-64}
range="bytes=1000-525287"

source bench/load_common.sh stocks_read_server bench_stocks_hashmaps bench_stocks_rank_removal
rps() { awk '/^Requests\/sec:/ {print $2}'; }

head -c $((1 << 20)) /dev/urandom > "$work/media.mp3"
# nginx workers run as an unprivileged user when started by root: they must read the file.
chmod 755 "$work"
chmod 644 "$work/media.mp3"

nginx_port=$(free_port)
nginx_conf nginx "server { listen 127.0.0.1:$nginx_port; location / { root $work; } }"

ours_port=$(free_port)
build-bench/bench/stocks/stocks_read_server "$ours_port" "$work/media.mp3" "$work/token" "$threads" > "$work/ours.log" 2>&1 &
pids+=("$!")
wait_port "$nginx_port" /media.mp3
wait_port "$ours_port" /stocks/version
token=$(cat "$work/token")

ours_path="/repository/read/stocks/catalogs/bench/o/media.mp3"
check=$(curl -s -o /dev/null -w '%{http_code}' -H "Authorization: $token" -H "Range: $range" "http://127.0.0.1:$ours_port$ours_path")
[[ "$check" == 206 ]] || { echo "ours answered $check" >&2; exit 1; }

echo "== load before: $(cut -d' ' -f1-3 /proc/loadavg)"
ours=$(wrk -t "$threads" -c "$connections" -d "${duration}s" -H "Authorization: $token" -H "Range: $range" \
  "http://127.0.0.1:$ours_port$ours_path" | rps)
theirs=$(wrk -t "$threads" -c "$connections" -d "${duration}s" -H "Range: $range" \
  "http://127.0.0.1:$nginx_port/media.mp3" | rps)
echo "read  ours ${ours} req/s  nginx ${theirs} req/s  ratio $(python3 -c "print(round($ours / $theirs, 2))") (goal >= 0.8)"

build-bench/bench/stocks/bench_stocks_hashmaps --benchmark_repetitions=3 --benchmark_report_aggregates_only=true 2>"$work/hashmaps.log"
echo "== load after: $(cut -d' ' -f1-3 /proc/loadavg)"
build-bench/bench/stocks/bench_stocks_rank_removal
