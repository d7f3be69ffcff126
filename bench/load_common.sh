# What the load scripts share, sourced from the project's root with the benchmark targets
# they run: builds them (release) with the benchmark peers installed, makes the work
# folder `work`, and on exit ends the servers whose ids are in `pids` and removes it.
#   source bench/load_common.sh <targets...>
bash scripts/install-deps.sh --bench >/dev/null
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DZELVOH_TESTS=OFF -DZELVOH_BENCH=ON >/dev/null
cmake --build build-bench -j "${ZELVOH_JOBS:-$(nproc)}" --target "$@" >/dev/null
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
# Waits until the port answers the path with a success.
wait_port() { for _ in $(seq 100); do curl -fs "http://127.0.0.1:$1$2" >/dev/null && return 0; sleep 0.1; done; echo "no server on $1" >&2; exit 1; }
# Starts nginx with `threads` workers and the server block given, its files under
# "$work/<name>".
nginx_conf() {  # name, server block
  mkdir -p "$work/$1/logs" "$work/$1/tmp"
  cat > "$work/$1/nginx.conf" <<CONF
worker_processes $threads;
pid $work/$1/nginx.pid;
error_log $work/$1/logs/error.log;
daemon off;
worker_rlimit_nofile 65536;
events { worker_connections 16384; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  tcp_nodelay on;
  keepalive_requests 100000000;
  keepalive_timeout 300s;
  client_body_temp_path $work/$1/tmp;
  proxy_temp_path $work/$1/tmp;
  fastcgi_temp_path $work/$1/tmp;
  uwsgi_temp_path $work/$1/tmp;
  scgi_temp_path $work/$1/tmp;
  $2
}
CONF
  nginx -p "$work/$1" -c "$work/$1/nginx.conf" &
  pids+=("$!")
}
