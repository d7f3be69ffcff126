#!/usr/bin/env bash
# Load test of the HTTP layer next to nginx, same machine, same run:
#   (a) a small JSON answer, (b) a 1 MiB file through ServeFile;
# then the memory each idle keep-alive connection costs.
#   bash bench/http/load.sh [seconds] [connections] [threads]
set -euo pipefail
cd "$(dirname "$0")/../.."
duration=${1:-10}
connections=${2:-64}
threads=${3:-4}
idle=${IDLE_CONNECTIONS:-2000}

bash scripts/bench.sh >/dev/null
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
ulimit -n 65536 2>/dev/null || true

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() { for _ in $(seq 100); do curl -fs "http://127.0.0.1:$1/json" >/dev/null && return 0; sleep 0.1; done; echo "no server on $1" >&2; exit 1; }

head -c $((1 << 20)) /dev/urandom > "$work/file.bin"
# nginx workers run as an unprivileged user when started by root: they must read the file.
chmod 755 "$work"
chmod 644 "$work/file.bin"

ours_port=$(free_port)
build-bench/bench/http/http_load_server "$ours_port" "$work/file.bin" "$threads" > "$work/ours.log" 2>&1 &
ours_pid=$!
pids+=("$ours_pid")

nginx_port=$(free_port)
mkdir -p "$work/nginx/logs" "$work/nginx/tmp"
cat > "$work/nginx/nginx.conf" <<CONF
worker_processes $threads;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log;
daemon off;
events { worker_connections 16384; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  tcp_nodelay on;
  keepalive_requests 100000000;
  keepalive_timeout 300s;
  client_body_temp_path $work/nginx/tmp;
  proxy_temp_path $work/nginx/tmp;
  fastcgi_temp_path $work/nginx/tmp;
  uwsgi_temp_path $work/nginx/tmp;
  scgi_temp_path $work/nginx/tmp;
  server {
    listen 127.0.0.1:$nginx_port;
    location = /json { default_type application/json; return 200 '{"message":"hello"}'; }
    location = /file { default_type application/octet-stream; alias $work/file.bin; }
  }
}
CONF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" &
nginx_pid=$!
pids+=("$nginx_pid")
wait_port "$ours_port"
wait_port "$nginx_port"

# Both servers must answer the same thing, or the figures compare nothing.
for port in "$ours_port" "$nginx_port"; do
  got=$(curl -s -o /dev/null -w '%{http_code} %{size_download}' "http://127.0.0.1:$port/file")
  [[ "$got" == "200 1048576" ]] || { echo "server on $port answers /file with: $got" >&2; exit 1; }
  got=$(curl -s "http://127.0.0.1:$port/json")
  [[ "$got" == '{"message":"hello"}' ]] || { echo "server on $port answers /json with: $got" >&2; exit 1; }
done

rps() { wrk -t"$threads" -c"$connections" -d"${duration}s" "$1" | awk '/Requests\/sec/ {print $2}'; }

echo "wrk: $threads threads, $connections connections, ${duration}s per run; server threads: $threads"
for target in json file; do
  ours=$(rps "http://127.0.0.1:$ours_port/$target")
  theirs=$(rps "http://127.0.0.1:$nginx_port/$target")
  ratio=$(python3 -c "print(f'{$ours/$theirs:.2f}')")
  printf '%-5s  zelvoh %10s req/s   nginx %10s req/s   ratio %s\n' "$target" "$ours" "$theirs" "$ratio"
done

nginx_workers=$(pgrep -P "$nginx_pid" | paste -sd, -)
ours_mem=$(python3 bench/http/idle_connections.py "$ours_port" "$idle" "$ours_pid")
theirs_mem=$(python3 bench/http/idle_connections.py "$nginx_port" "$idle" "$nginx_pid,$nginx_workers")
printf 'idle keep-alive connection (%s open): zelvoh %s bytes, nginx %s bytes of resident memory each\n' \
  "$idle" "$ours_mem" "$theirs_mem"
