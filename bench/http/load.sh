#!/usr/bin/env bash
# Load test of the HTTP layer next to nginx, same machine, same run, the same number of
# server threads (ours) and worker processes (nginx):
#   json  a small JSON answer
#   file  a 1 MiB file through ServeFile
#   up    forwarding: a small JSON answer of a local nginx upstream, through our reverse
#         proxy and through nginx as a reverse proxy with upstream keep-alive
# at 64, 256 and 1,024 connections; then the threads ours held under load and after,
# the memory each idle keep-alive connection costs, and the machine's load.
#   bash bench/http/load.sh [seconds] [threads] ["connection counts"]
# With PERF=1, a perf profile of ours while it forwards is printed at the end.
set -euo pipefail
cd "$(dirname "$0")/../.."
duration=${1:-10}
threads=${2:-4}
counts=${3:-"64 256 1024"}
idle=${IDLE_CONNECTIONS:-2000}

source bench/load_common.sh http_load_server
threads_of() { awk '/^Threads:/ {print $2}' "/proc/$1/status"; }
rss_of() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }

head -c $((1 << 20)) /dev/urandom > "$work/file.bin"
# nginx workers run as an unprivileged user when started by root: they must read the file.
chmod 755 "$work"
chmod 644 "$work/file.bin"

upstream_port=$(free_port)
nginx_conf upstream "server {
    listen 127.0.0.1:$upstream_port;
    location /up/ { default_type application/json; return 200 '{\"message\":\"hello\"}'; }
  }"

ours_port=$(free_port)
build-bench/bench/http/http_load_server "$ours_port" "$work/file.bin" "$threads" "http://127.0.0.1:$upstream_port" \
  > "$work/ours.log" 2>&1 &
ours_pid=$!
pids+=("$ours_pid")

nginx_port=$(free_port)
nginx_conf front "upstream central { server 127.0.0.1:$upstream_port; keepalive 1024; }
  server {
    listen 127.0.0.1:$nginx_port;
    location = /json { default_type application/json; return 200 '{\"message\":\"hello\"}'; }
    location = /file { default_type application/octet-stream; alias $work/file.bin; }
    location /up/ { proxy_pass http://central; proxy_http_version 1.1; proxy_set_header Connection \"\"; }
  }"
nginx_pid=${pids[-1]}
wait_port "$upstream_port" /up/json
wait_port "$ours_port" /json
wait_port "$nginx_port" /json

# Both servers must answer the same thing, or the figures compare nothing.
for port in "$ours_port" "$nginx_port"; do
  got=$(curl -s -o /dev/null -w '%{http_code} %{size_download}' "http://127.0.0.1:$port/file")
  [[ "$got" == "200 1048576" ]] || { echo "server on $port answers /file with: $got" >&2; exit 1; }
  for path in /json /up/json; do
    got=$(curl -s "http://127.0.0.1:$port$path")
    [[ "$got" == '{"message":"hello"}' ]] || { echo "server on $port answers $path with: $got" >&2; exit 1; }
  done
done

resting_threads=$(threads_of "$ours_pid")
resting_rss=$(rss_of "$ours_pid")
rps() { wrk -t"$threads" -c"$1" -d"${duration}s" "$2" | awk '/Requests\/sec/ {print $2}'; }
# Ours runs while a sampler notes its most threads.
sampled_rps() {
  local out="$work/threads.$RANDOM"
  (while kill -0 "$ours_pid" 2>/dev/null; do threads_of "$ours_pid"; sleep 0.2; done) > "$out" &
  local sampler=$!
  rps "$1" "$2"
  kill "$sampler" 2>/dev/null || true
  wait "$sampler" 2>/dev/null || true
  sort -n "$out" | tail -1 >> "$work/most_threads"
}

echo "machine: $(nproc) cores, load before: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "wrk: $threads threads, ${duration}s per run; ours: $threads I/O threads; nginx: $threads workers (and $threads for the upstream)"
for c in $counts; do
  for target in json file up/json; do
    ours=$(sampled_rps "$c" "http://127.0.0.1:$ours_port/$target")
    theirs=$(rps "$c" "http://127.0.0.1:$nginx_port/$target")
    ratio=$(python3 -c "print(f'{$ours/$theirs:.2f}')")
    printf '%5s conn  %-8s zelvoh %10s req/s   nginx %10s req/s   ratio %s   load %s\n' \
      "$c" "$target" "$ours" "$theirs" "$ratio" "$(cut -d' ' -f1 /proc/loadavg)"
  done
done
echo "zelvoh threads: resting $resting_threads, most under load $(sort -n "$work/most_threads" | tail -1) (cores + 8 = $(( $(nproc) + 8 )))"
sleep 3
echo "zelvoh after the run: threads $(threads_of "$ours_pid") (resting $resting_threads), resident $(rss_of "$ours_pid") KiB (resting $resting_rss KiB)"

nginx_workers=$(pgrep -P "$nginx_pid" | paste -sd, -)
ours_mem=$(python3 bench/http/idle_connections.py "$ours_port" "$idle" "$ours_pid")
theirs_mem=$(python3 bench/http/idle_connections.py "$nginx_port" "$idle" "$nginx_pid,$nginx_workers")
printf 'idle keep-alive connection (%s open): zelvoh %s bytes, nginx %s bytes of resident memory each\n' \
  "$idle" "$ours_mem" "$theirs_mem"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"

if [[ "${PERF:-0}" == 1 ]]; then
  wrk -t"$threads" -c256 -d"$((duration + 2))s" "http://127.0.0.1:$ours_port/up/json" >/dev/null &
  load=$!
  sleep 1
  perf record -q -g -p "$ours_pid" -o "$work/perf.data" -- sleep "$duration" 2>/dev/null
  wait "$load" || true
  perf report -i "$work/perf.data" --no-children --sort dso,symbol --stdio 2>/dev/null | grep -v '^#' | grep '%' | head -40
fi
