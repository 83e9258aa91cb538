#!/usr/bin/env bash
# Our HTTP server against nginx on loopback, side by side in one run: requests per second and
# 99th-percentile latency at 1 and at 50 keep-alive connections (wrk) of
#   - the bare server (bench_http_server) and nginx serving a fixed 300-byte JSON reply, and
#   - the bridge's GET /health (bench_bridge, the agent's route table) and nginx serving the same
#     /health bytes from a file (targets: 1.2 times nginx's requests per second or more at both
#     loads, and a 99th percentile no higher than nginx's at 50),
# then our server's resident memory per idle kept-alive connection. nginx is tuned as for a static
# file: open_file_cache keeps the file open instead of opening it on every request. A wrk run that
# reports errors fails the whole benchmark.
#
#   bench/http_server.sh [BUILD_DIR]     (default: build; needs bench_http_server and bench_bridge)
#
# Settings from the environment: DURATION (wrk run length, default 10s), IDLE (idle connections,
# default 1000), NGINX_WORKERS (default auto, nginx's packaged setting).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
bin=$build/bench_http_server
bridge_bin=$build/bench_bridge
duration=${DURATION:-10s}
idle_count=${IDLE:-1000}
nginx_workers=${NGINX_WORKERS:-auto}

for tool in "$bin" "$bridge_bin" wrk /usr/sbin/nginx curl; do
  command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done
ulimit -n $((idle_count * 2 + 256))

tmp=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

# The reply: a JSON object padded to exactly 300 bytes.
prefix='{"status":"ok","service":"bench","padding":"'
suffix='"}'
pad=$((300 - ${#prefix} - ${#suffix}))
printf '%s%s%s' "$prefix" "$(head -c "$pad" /dev/zero | tr '\0' x)" "$suffix" >"$tmp/bench"
[ "$(stat -c %s "$tmp/bench")" = 300 ] || { echo "body is not 300 bytes" >&2; exit 1; }

# Our server prints its port first.
mkfifo "$tmp/ours.out"
"$bin" serve "$tmp/bench" >"$tmp/ours.out" &
ours_pid=$!
pids+=("$ours_pid")
read -r ours_port <"$tmp/ours.out"

# The bridge's route table; its /health bytes are what nginx serves beside it.
mkdir -p "$tmp/bridge-data"
mkfifo "$tmp/bridge.out"
"$bridge_bin" serve "$tmp/bridge-data" >"$tmp/bridge.out" &
pids+=($!)
read -r bridge_port <"$tmp/bridge.out"
# The Host a browser sends to the real bridge; the bridge refuses other names.
host_header='Host: 127.0.0.1:8765'

nginx_port=$("$bin" freeport)
mkdir -p "$tmp/www" "$tmp/nginx"
cp "$tmp/bench" "$tmp/www/bench"
curl -sf -H "$host_header" "http://127.0.0.1:$bridge_port/health" >"$tmp/www/health" ||
  { echo "bridge did not answer /health" >&2; exit 1; }
cat >"$tmp/nginx.conf" <<EOF
daemon off;
# Workers keep our uid: in a user namespace the default "nobody" may not exist.
user root root;
worker_processes $nginx_workers;
pid $tmp/nginx/nginx.pid;
error_log $tmp/nginx/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  keepalive_requests 100000000;
  keepalive_timeout 120s;
  open_file_cache max=64 inactive=600s;
  open_file_cache_valid 600s;
  client_body_temp_path $tmp/nginx/body;
  proxy_temp_path $tmp/nginx/proxy;
  fastcgi_temp_path $tmp/nginx/fastcgi;
  uwsgi_temp_path $tmp/nginx/uwsgi;
  scgi_temp_path $tmp/nginx/scgi;
  server {
    listen 127.0.0.1:$nginx_port;
    root $tmp/www;
    location = /bench { default_type application/json; }
    location = /health { default_type application/json; }
  }
}
EOF
/usr/sbin/nginx -p "$tmp/nginx" -e "$tmp/nginx/error.log" -c "$tmp/nginx.conf" &
pids+=($!)

wait_up() {
  for _ in $(seq 100); do
    curl -sf -o /dev/null "http://127.0.0.1:$1/bench" && return 0
    sleep 0.05
  done
  echo "server on port $1 did not come up" >&2
  exit 1
}
wait_up "$ours_port"
wait_up "$nginx_port"
for port in "$ours_port" "$nginx_port"; do
  curl -sf "http://127.0.0.1:$port/bench" | cmp -s - "$tmp/bench" ||
    { echo "port $port does not serve the body" >&2; exit 1; }
done
curl -sf "http://127.0.0.1:$nginx_port/health" | cmp -s - "$tmp/www/health" ||
  { echo "nginx does not serve the /health bytes" >&2; exit 1; }

# measure URL CONNS THREADS: "<requests per second> <p99 in ms>" of one wrk run.
source "$root/bench/wrk.sh"

# One row of a comparison: both servers measured, ours first. A run with errors ends the
# benchmark, as its figures would compare unlike work.
compare() {
  local label=$1 ours_url=$2 nginx_url=$3 conns=$4 threads=$(($4 == 1 ? 1 : 2))
  local ours nginx ours_rps ours_p99 nginx_rps nginx_p99 ratio
  ours=$(measure "$ours_url" "$conns" "$threads") || exit 1
  nginx=$(measure "$nginx_url" "$conns" "$threads") || exit 1
  read -r ours_rps ours_p99 <<<"$ours"
  read -r nginx_rps nginx_p99 <<<"$nginx"
  ratio=$(awk -v a="$ours_rps" -v b="$nginx_rps" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')
  printf '%-8s %-6s %12s %12s %7s %12s %12s\n' "$label" "$conns" "$ours_rps" "$nginx_rps" "$ratio" \
    "$ours_p99" "$nginx_p99"
  echo "$label $conns $ratio $ours_p99 $nginx_p99" >>"$tmp/ratios"
}

echo "wrk $duration per run, nginx worker_processes $nginx_workers, load: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-8s %-6s %12s %12s %7s %12s %12s\n' reply conns "ours req/s" "nginx req/s" ratio \
  "ours p99 ms" "nginx p99 ms"
for conns in 1 50; do
  compare bare "http://127.0.0.1:$ours_port/bench" "http://127.0.0.1:$nginx_port/bench" "$conns"
  compare /health "http://127.0.0.1:$bridge_port/health" "http://127.0.0.1:$nginx_port/health" \
    "$conns"
done
awk '$1 == "/health" {
    ok = $3 >= 1.2 && ($2 == 1 || $4 <= $5)
    printf "/health at %s connections: %s times nginx (target >= 1.2), p99 %s ms vs %s ms: %s\n",
      $2, $3, $4, $5, ok ? "met" : "missed"
  }' "$tmp/ratios"

rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }
before=$(rss_kib "$ours_pid")
mkfifo "$tmp/idle.in" "$tmp/idle.out"
"$bin" idle "$ours_port" "$idle_count" <"$tmp/idle.in" >"$tmp/idle.out" &
idle_pid=$!
pids+=("$idle_pid")
exec 3>"$tmp/idle.in"
read -r ready <"$tmp/idle.out"
[ "$ready" = ready ] || { echo "idle connections failed" >&2; exit 1; }
sleep 0.5
after=$(rss_kib "$ours_pid")
exec 3>&-
wait "$idle_pid"
awk -v b="$before" -v a="$after" -v n="$idle_count" 'BEGIN {
  printf "idle: %d connections, resident %d KiB -> %d KiB, %.1f KiB per connection\n", n, b, a, (a - b) / n }'
