#!/usr/bin/env bash
# Load test of the HTTP layer next to nginx, same machine, same run, the same number of
# server threads (ours) and worker processes (nginx):
#   json  a small JSON answer
#   file  a 1 MiB file through ServeFile
#   up    forwarding: a small JSON answer of a local nginx upstream, through our reverse
#         proxy and through nginx as a reverse proxy with upstream keep-alive
# at 64, 256 and 1,024 connections; then the threads ours held under load and after,
# the memory each idle keep-alive connection costs, and the machine's load.
# Then the whole helper binary, online (its router, request logging and Host check), with
# nginx as its central service, next to nginx as a reverse proxy with upstream keep-alive
# (same workers, same run): forwarding to a plain and to a TLS upstream (a self-signed
# certificate the helper trusts through CENTRAL_CA_FILE), and a small JSON route of the
# helper ("/locally/flavour" against a small nginx answer), with p99 latencies and the CPU
# time each request cost (the helper against nginx's workers), then the helper's threads
# and resident memory (and the anonymous part of it) at rest, under load and after the run. Last, event
# streams (EVENT_STREAMS, 1,000) with one event a second each through the helper and
# through nginx, read beside the same number read straight from the upstream: the delay
# each relay adds at p50 and p99.
#   bash bench/http/load.sh [seconds] [threads] ["connection counts"]
# With PERF=1, a perf profile of the helper while it forwards is printed at the end.
set -euo pipefail
cd "$(dirname "$0")/../.."
duration=${1:-10}
threads=${2:-4}
counts=${3:-"64 256 1024"}
idle=${IDLE_CONNECTIONS:-2000}

source bench/load_common.sh http_load_server zelvoh make_repository
threads_of() { awk '/^Threads:/ {print $2}' "/proc/$1/status"; }
rss_of() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }

head -c $((1 << 20)) /dev/urandom > "$work/file.bin"
# nginx workers run as an unprivileged user when started by root: they must read the file.
chmod 755 "$work"
chmod 644 "$work/file.bin"

upstream_port=$(free_port)
tls_port=$(free_port)
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/central.key" -out "$work/central.crt" -days 2 \
  -subj /CN=localhost -addext subjectAltName=DNS:localhost 2>/dev/null
# Every listener takes a burst of 1,024 connections, as ours does (nginx's own backlog, 511,
# drops some of them: their senders retry a second later, which only shows at p99).
nginx_conf upstream "server {
    listen 127.0.0.1:$upstream_port backlog=4096;
    location /up/ { default_type application/json; return 200 '{\"message\":\"hello\"}'; }
  }
  server {
    listen 127.0.0.1:$tls_port ssl backlog=4096;
    ssl_certificate $work/central.crt;
    ssl_certificate_key $work/central.key;
    ssl_session_cache shared:central:10m;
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
    listen 127.0.0.1:$nginx_port backlog=4096;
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
# wrk runs no more threads than connections (one connection: one thread).
wrk_threads() { echo $(( $1 < threads ? $1 : threads )); }
rps() { wrk -t"$(wrk_threads "$1")" -c"$1" -d"${duration}s" "$2" | awk '/Requests\/sec/ {print $2}'; }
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

# ---- the whole helper binary, online, with nginx as its central service
helper_threads=$(( $(nproc) < 2 ? 2 : ($(nproc) > 8 ? 8 : $(nproc)) ))  # its I/O threads
key="$(od -An -N44 -tx1 /dev/urandom | tr -d ' \n')"
(umask 077 && printf '{"SHARED_DURABLE_CODER": "%s"}\n' "$key" > "$work/settings.json")
export ZELVOH_SETTINGS=$work/settings.json
# Starts a helper on a repository of its own; its process id is in `helper_pid`.
start_helper() {  # name, port, central address
  build-bench/bench/repository/make_repository -repository "$work/$1/repository" -conf "$work/$1/conf" \
    -accounts 1 -lists 1 -tracks 1 -catalogue 1 >/dev/null 2>&1
  ZELVOH_CENTRAL_CA_FILE=$work/central.crt build-bench/app/zelvoh -conf "$work/$1/conf" \
    -repository "$work/$1/repository" -port "$2" -hosts 127.0.0.1 -proxy "$3" -stocks-proxy "$3" \
    > "$work/$1.log" 2>&1 &
  helper_pid=$!
  pids+=("$helper_pid")
}
helper_port=$(free_port)
start_helper helper "$helper_port" "http://127.0.0.1:$upstream_port"
plain_pid=$helper_pid
helper_tls_port=$(free_port)
start_helper helper-tls "$helper_tls_port" "https://localhost:$tls_port"
tls_pid=$helper_pid
front_port=$(free_port)
threads=$helper_threads nginx_conf helper-front "upstream central { server 127.0.0.1:$upstream_port; keepalive 1024; }
  upstream central_tls { server 127.0.0.1:$tls_port; keepalive 1024; }
  server {
    listen 127.0.0.1:$front_port backlog=4096;
    location = /locally/flavour { default_type application/json; return 200 '\"\"'; }
    location /up/ { proxy_pass http://central; proxy_http_version 1.1; proxy_set_header Connection \"\"; }
    location /tls/ {
      proxy_pass https://central_tls/up/; proxy_http_version 1.1; proxy_set_header Connection \"\";
      proxy_ssl_verify on; proxy_ssl_trusted_certificate $work/central.crt;
      proxy_ssl_name localhost; proxy_ssl_server_name on; proxy_ssl_session_reuse on;
    }
  }"
front_pid=${pids[-1]}
wait_port "$helper_port" /up/json
wait_port "$helper_tls_port" /up/json
wait_port "$front_port" /up/json
for url in "http://127.0.0.1:$helper_port/up/json" "http://127.0.0.1:$helper_tls_port/up/json" \
  "http://127.0.0.1:$front_port/up/json" "http://127.0.0.1:$front_port/tls/json"; do
  got=$(curl -s "$url")
  [[ "$got" == '{"message":"hello"}' ]] || { echo "$url answers: $got" >&2; exit 1; }
done
[[ "$(curl -s "http://127.0.0.1:$helper_port/locally/flavour")" == "$(curl -s "http://127.0.0.1:$front_port/locally/flavour")" ]] ||
  { echo "the helper and nginx answer /locally/flavour differently" >&2; exit 1; }

# Requests per second, the 99th percentile of latency and the requests made, "<rps> <p99> <n>".
rps_p99() {
  wrk -t"$(wrk_threads "$1")" -c"$1" -d"${duration}s" --latency "$2" |
    awk '/Requests\/sec/ {r=$2} $1 == "99%" {p=$2} / requests in / {n=$1} END {print r, p, n}'
}
# CPU time (user and system, in clock ticks) the processes used so far: a figure the
# machine's load does not change as it changes throughput.
cpu_ticks() { local sum=0 p; for p in "$@"; do sum=$((sum + $(awk '{print $14 + $15}' "/proc/$p/stat"))); done; echo "$sum"; }
anon_of() { awk '/^RssAnon:/ {print $2}' "/proc/$1/status"; }
to_ms() { python3 -c "import sys,re; v,u=re.match(r'([0-9.]+)(us|ms|s)', sys.argv[1]).groups(); print(float(v)*{'us':1e-3,'ms':1,'s':1e3}[u])" "$1"; }
for pid in "$plain_pid" "$tls_pid"; do
  echo "$(threads_of "$pid") $(rss_of "$pid") $(anon_of "$pid")" > "$work/rest.$pid"
done
mapfile -t front_workers < <(pgrep -P "$front_pid")
: > "$work/most_threads"
echo "helper binary (online, $helper_threads I/O threads) beside nginx ($helper_threads workers) as a reverse proxy, load $(cut -d' ' -f1-3 /proc/loadavg)"
for c in $counts; do
  for kind in json plain tls; do
    case $kind in
      json) pid=$plain_pid; ours_url="http://127.0.0.1:$helper_port/locally/flavour"; theirs_url="http://127.0.0.1:$front_port/locally/flavour" ;;
      plain) pid=$plain_pid; ours_url="http://127.0.0.1:$helper_port/up/json"; theirs_url="http://127.0.0.1:$front_port/up/json" ;;
      tls) pid=$tls_pid; ours_url="http://127.0.0.1:$helper_tls_port/up/json"; theirs_url="http://127.0.0.1:$front_port/tls/json" ;;
    esac
    out="$work/threads.$RANDOM"
    (while kill -0 "$pid" 2>/dev/null; do threads_of "$pid"; sleep 0.2; done) > "$out" &
    sampler=$!
    # Both are measured with their upstream connections open: a second of the same load
    # first (the helper lets its kept connections go once its clients have left, nginx
    # keeps them, and a thousand TLS handshakes at once would weigh on p99 alone).
    wrk -t"$(wrk_threads "$c")" -c"$c" -d1s "$ours_url" >/dev/null
    before=$(cpu_ticks "$pid")
    read -r ours ours_p99 ours_n < <(rps_p99 "$c" "$ours_url")
    ours_ticks=$(( $(cpu_ticks "$pid") - before ))
    kill "$sampler" 2>/dev/null || true
    wait "$sampler" 2>/dev/null || true
    sort -n "$out" | tail -1 >> "$work/most_threads"
    wrk -t"$(wrk_threads "$c")" -c"$c" -d1s "$theirs_url" >/dev/null
    before=$(cpu_ticks "${front_workers[@]}")
    read -r theirs theirs_p99 theirs_n < <(rps_p99 "$c" "$theirs_url")
    theirs_ticks=$(( $(cpu_ticks "${front_workers[@]}") - before ))
    python3 -c "import sys; c,k,o,t,op,tp,l,ot,on,tt,tn,hz=sys.argv[1:]; us=lambda ticks,n: float(ticks)/float(hz)/max(1,float(n))*1e6; print(f'{c:>5} conn  helper {k:<6} {float(o):10.0f} req/s p99 {float(op):7.2f} ms {us(ot,on):6.1f} us CPU/req   nginx {float(t):10.0f} req/s p99 {float(tp):7.2f} ms {us(tt,tn):6.1f} us CPU/req   ratio {float(o)/float(t):.2f}  p99 ratio {float(op)/float(tp):.2f}  CPU ratio {us(ot,on)/max(1e-9,us(tt,tn)):.2f}   load {l}')" \
      "$c" "$kind" "$ours" "$theirs" "$(to_ms "$ours_p99")" "$(to_ms "$theirs_p99")" "$(cut -d' ' -f1 /proc/loadavg)" \
      "$ours_ticks" "$ours_n" "$theirs_ticks" "$theirs_n" "$(getconf CLK_TCK)"
  done
done
echo "helper threads: most under load $(sort -n "$work/most_threads" | tail -1) (cores + 8 = $(( $(nproc) + 8 )))"
sleep 3
for pid in "$plain_pid" "$tls_pid"; do
  read -r rest_threads rest_rss rest_anon < "$work/rest.$pid"
  echo "helper $pid 3 s after the run: threads $(threads_of "$pid") (resting $rest_threads), resident $(rss_of "$pid") KiB (resting $rest_rss KiB), of it anonymous $(anon_of "$pid") KiB (resting $rest_anon KiB)"
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"

# ---- event streams relayed by the helper: the delay it adds to each event against
# reading the upstream straight, with nginx (relaying without buffering) beside it. Each
# group of streams runs at the same time as the others, so that all see the same load.
streams=${EVENT_STREAMS:-1000}
stream_seconds=${EVENT_SECONDS:-20}
wait_listening() { for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0; sleep 0.1; done; echo "no server on $1" >&2; exit 1; }
events_port=$(free_port)
python3 bench/http/event_streams.py serve "$events_port" > "$work/events.log" 2>&1 &
pids+=("$!")
helper_events_port=$(free_port)
start_helper helper-events "$helper_events_port" "http://127.0.0.1:$events_port"
events_pid=$helper_pid
nginx_events_port=$(free_port)
threads=$helper_threads nginx_conf events-front "server {
    listen 127.0.0.1:$nginx_events_port;
    location /fleets/ { proxy_pass http://127.0.0.1:$events_port; proxy_http_version 1.1; proxy_buffering off; }
  }"
wait_listening "$events_port"
wait_port "$helper_events_port" /locally/flavour
wait_listening "$nginx_events_port"
events_rss=$(rss_of "$events_pid")
echo "$streams event streams, one event a second each, read for ${stream_seconds}s; load $(cut -d' ' -f1-3 /proc/loadavg)"
python3 bench/http/event_streams.py read "http://127.0.0.1:$events_port/fleets/events" "$streams" "$stream_seconds" \
  > "$work/events.direct" &
direct=$!
python3 bench/http/event_streams.py read "http://127.0.0.1:$helper_events_port/fleets/events" "$streams" "$stream_seconds" \
  > "$work/events.helper" &
relayed=$!
python3 bench/http/event_streams.py read "http://127.0.0.1:$nginx_events_port/fleets/events" "$streams" "$stream_seconds" \
  > "$work/events.nginx" &
by_nginx=$!
sleep $((stream_seconds / 2))
events_threads=$(threads_of "$events_pid")
events_busy_rss=$(rss_of "$events_pid")
wait "$direct" "$relayed" "$by_nginx"
read -r d_n d_expected d_p50 d_p99 < "$work/events.direct"
for who in helper nginx; do
  read -r n expected p50 p99 < "$work/events.$who"
  python3 -c "import sys; w,n,e,p50,p99,d50,d99=sys.argv[1:]; print(f'  {w:<6} {n}/{e} events   delay p50 {float(p50):7.3f} ms p99 {float(p99):7.3f} ms   added p50 {float(p50)-float(d50):7.3f} ms p99 {float(p99)-float(d99):7.3f} ms')" \
    "$who" "$n" "$expected" "$p50" "$p99" "$d_p50" "$d_p99"
done
echo "  straight $d_n/$d_expected events   delay p50 $d_p50 ms p99 $d_p99 ms"
echo "  helper relaying: threads $events_threads, resident $events_busy_rss KiB (before the streams $events_rss KiB); load $(cut -d' ' -f1-3 /proc/loadavg)"

if [[ "${PERF:-0}" == 1 ]]; then
  # The helper binary forwarding to the plain upstream.
  wrk -t"$threads" -c256 -d"$((duration + 2))s" "http://127.0.0.1:$helper_port/up/json" >/dev/null &
  load=$!
  sleep 1
  perf record -q -g -p "$plain_pid" -o "$work/perf.data" -- sleep "$duration" 2>/dev/null
  wait "$load" || true
  perf report -i "$work/perf.data" --no-children --sort dso,symbol --stdio 2>/dev/null | grep -v '^#' | grep '%' | head -40 || true
fi
