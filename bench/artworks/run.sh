#!/usr/bin/env bash
# Artworks of the file service:
#   scaling  bench_artworks: the first scaling of a 1000x1000 PNG at height 100 beside
#            ImageMagick's "convert -sample 200x200!" of the same file (goal: at most 1.5x)
#   cached   wrk against "/stocks/artwork/...?height=100" once the scaled artwork is
#            cached, and nginx serving the same cache file, the same number of server
#            threads and nginx workers (goal: ours at least 0.8 times nginx's requests/s)
#   bash bench/artworks/run.sh [seconds] [threads] [connections]
set -euo pipefail
cd "$(dirname "$0")/../.."
duration=${1:-10}
threads=${2:-4}
connections=${3:-64}

source bench/load_common.sh bench_artworks stocks_read_server
rps() { awk '/^Requests\/sec:/ {print $2}'; }

echo "== load before: $(cut -d' ' -f1-3 /proc/loadavg)"
out="$work/scaling.json"
build-bench/bench/artworks/bench_artworks --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
  --benchmark_out="$out" --benchmark_out_format=json >/dev/null 2>"$work/scaling.log"
python3 - "$out" <<'PY'
import json, sys
runs = json.load(open(sys.argv[1]))["benchmarks"]
mean = {r["run_name"]: r["real_time"] for r in runs if r.get("aggregate_name") == "mean"}
ours, convert = mean["BM_FirstScaling/real_time"], mean["BM_ConvertSample/real_time"]
print(f"scaling  ours {ours:.1f} ms  convert {convert:.1f} ms  ratio {ours / convert:.2f} (goal <= 1.5)")
PY

# The file service over a repository of its own, with a picture as the default artwork.
ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=1000x1000:rate=1 -frames:v 1 "$work/picture.png"
ours_port=$(free_port)
build-bench/bench/stocks/stocks_read_server "$ours_port" "$work/picture.png" "$work/token" "$threads" \
  > "$work/ours.log" 2>&1 &
pids+=("$!")
repository="${TMPDIR:-/tmp}/zelvoh-stocks-bench-$!"
trap 'cleanup; rm -rf "$repository"' EXIT
wait_port "$ours_port" /stocks/version
mkdir -p "$repository/stocks/artworks/_default/x"
cp "$work/picture.png" "$repository/stocks/artworks/_default/x/missing-artwork.png"
token=$(cat "$work/token")
ours_path="/stocks/artwork/bench/x/media?height=100"
check=$(curl -s -o /dev/null -w '%{http_code}' -H "Authorization: $token" "http://127.0.0.1:$ours_port$ours_path")
[[ "$check" == 200 && -f "$repository/tmp/artworks/media_100.jpg" ]] || { echo "ours answered $check" >&2; exit 1; }

chmod 755 "$work"
cp "$repository/tmp/artworks/media_100.jpg" "$work/media_100.jpg"
chmod 644 "$work/media_100.jpg"
nginx_port=$(free_port)
nginx_conf nginx "server { listen 127.0.0.1:$nginx_port; location / { root $work; } }"
wait_port "$nginx_port" /media_100.jpg

ours=$(wrk -t "$threads" -c "$connections" -d "${duration}s" -H "Authorization: $token" \
  "http://127.0.0.1:$ours_port$ours_path" | rps)
theirs=$(wrk -t "$threads" -c "$connections" -d "${duration}s" "http://127.0.0.1:$nginx_port/media_100.jpg" | rps)
echo "cached   ours ${ours} req/s  nginx ${theirs} req/s  ratio $(python3 -c "print(round($ours / $theirs, 2))") (goal >= 0.8)"
echo "== load after: $(cut -d' ' -f1-3 /proc/loadavg)"
