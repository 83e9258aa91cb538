#!/usr/bin/env bash
# Our HTTP server against nginx on loopback, side by side: requests per second and 99th-percentile
# latency of a fixed 300-byte JSON reply at 1 and at 50 keep-alive connections (wrk), then our
# server's resident memory per idle kept-alive connection.
#
#   bench/http_server.sh [BUILD_DIR]     (default: build; needs bench_http_server built there)
#
# Settings from the environment: DURATION (wrk run length, default 10s), IDLE (idle connections,
# default 1000), NGINX_WORKERS (default auto, nginx's packaged setting).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
bin=$build/bench_http_server
duration=${DURATION:-10s}
idle_count=${IDLE:-1000}
nginx_workers=${NGINX_WORKERS:-auto}

for tool in "$bin" wrk /usr/sbin/nginx curl; do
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

nginx_port=$("$bin" freeport)
mkdir -p "$tmp/www" "$tmp/nginx"
cp "$tmp/bench" "$tmp/www/bench"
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
  client_body_temp_path $tmp/nginx/body;
  proxy_temp_path $tmp/nginx/proxy;
  fastcgi_temp_path $tmp/nginx/fastcgi;
  uwsgi_temp_path $tmp/nginx/uwsgi;
  scgi_temp_path $tmp/nginx/scgi;
  server {
    listen 127.0.0.1:$nginx_port;
    root $tmp/www;
    location = /bench { default_type application/json; }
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

# Prints "<requests per second> <p99 in ms>" from one wrk run.
measure() {
  local port=$1 conns=$2 threads=$3 out
  out=$(wrk -t"$threads" -c"$conns" -d"$duration" --latency "http://127.0.0.1:$port/bench")
  if grep -q 'Non-2xx\|Socket errors' <<<"$out"; then
    echo "errors in wrk run on port $port:" >&2
    echo "$out" >&2
  fi
  awk '
    /Requests\/sec:/ { rps = $2 }
    $1 == "99%" {
      v = $2; unit = v; sub(/[0-9.]+/, "", unit); sub(/[a-z]+$/, "", v)
      if (unit == "us") v /= 1000; else if (unit == "s") v *= 1000; else if (unit == "m") v *= 60000
      p99 = v
    }
    END { printf "%.0f %.3f\n", rps, p99 }' <<<"$out"
}

echo "300-byte JSON reply, wrk $duration per run, nginx worker_processes $nginx_workers"
printf '%-6s %14s %14s %8s %12s %12s\n' conns "ours req/s" "nginx req/s" ratio "ours p99 ms" "nginx p99 ms"
for conns in 1 50; do
  threads=$((conns == 1 ? 1 : 2))
  read -r ours_rps ours_p99 < <(measure "$ours_port" "$conns" "$threads")
  read -r nginx_rps nginx_p99 < <(measure "$nginx_port" "$conns" "$threads")
  ratio=$(awk -v a="$ours_rps" -v b="$nginx_rps" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')
  printf '%-6s %14s %14s %8s %12s %12s\n' "$conns" "$ours_rps" "$nginx_rps" "$ratio" \
    "$ours_p99" "$nginx_p99"
done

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
