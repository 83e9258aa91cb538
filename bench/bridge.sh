#!/usr/bin/env bash
# The bridge's GET /health against the bare platform server (bench_http_server, the server of
# bench/http_server.sh) serving the same bytes, side by side in one run: requests per second and
# 99th-percentile latency at 1 and at 50 keep-alive connections (wrk). The route's own work should
# be negligible: the target is /health at 0.9 times the bare server's requests per second or more.
#
#   bench/bridge.sh [BUILD_DIR]     (default: build; needs bench_bridge and bench_http_server)
#
# Settings from the environment: DURATION (wrk run length, default 10s), ROUNDS (default 3): each
# load is measured ROUNDS times, the two servers taking turns, and the best run of each is shown,
# so a burst of other work on the machine does not decide the comparison.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
bridge_bin=$build/bench_bridge
bare_bin=$build/bench_http_server
duration=${DURATION:-10s}
rounds=${ROUNDS:-3}
target=0.90
# The Host of a browser talking to the real bridge; the bridge refuses other names.
host_header='Host: 127.0.0.1:8765'

for tool in "$bridge_bin" "$bare_bin" wrk curl; do
  command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done

tmp=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

# Both programs print their port first.
mkdir -p "$tmp/data"
mkfifo "$tmp/bridge.out" "$tmp/bare.out"
"$bridge_bin" serve "$tmp/data" >"$tmp/bridge.out" &
pids+=($!)
read -r bridge_port <"$tmp/bridge.out"

curl -sf -H "$host_header" "http://127.0.0.1:$bridge_port/health" >"$tmp/health" ||
  { echo "bridge did not answer /health" >&2; exit 1; }
"$bare_bin" serve "$tmp/health" >"$tmp/bare.out" &
pids+=($!)
read -r bare_port <"$tmp/bare.out"
curl -sf -H "$host_header" "http://127.0.0.1:$bare_port/bench" | cmp -s - "$tmp/health" ||
  { echo "bare server does not serve the /health bytes" >&2; exit 1; }

# measure URL CONNS THREADS: "<requests per second> <p99 in ms>" of one wrk run.
source "$root/bench/wrk.sh"

# The better of two "<rps> <p99>" lines: higher requests per second.
best() {
  awk -v a="$1" -v b="$2" 'BEGIN { split(a, x, " "); split(b, y, " ");
    print ((a == "" || y[1] + 0 > x[1] + 0) ? b : a) }'
}

echo "GET /health ($(stat -c %s "$tmp/health")-byte reply) vs the bare server," \
  "wrk $duration per run, best of $rounds"
printf '%-6s %15s %14s %8s %13s %12s\n' conns "/health req/s" "bare req/s" ratio \
  "/health p99" "bare p99 ms"
status=0
for conns in 1 50; do
  threads=$((conns == 1 ? 1 : 2))
  bridge_best=""
  bare_best=""
  for _ in $(seq "$rounds"); do
    bridge_best=$(best "$bridge_best" "$(measure "http://127.0.0.1:$bridge_port/health" "$conns" "$threads")")
    bare_best=$(best "$bare_best" "$(measure "http://127.0.0.1:$bare_port/bench" "$conns" "$threads")")
  done
  read -r bridge_rps bridge_p99 <<<"$bridge_best"
  read -r bare_rps bare_p99 <<<"$bare_best"
  ratio=$(awk -v a="$bridge_rps" -v b="$bare_rps" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')
  printf '%-6s %15s %14s %8s %13s %12s\n' "$conns" "$bridge_rps" "$bare_rps" "$ratio" \
    "$bridge_p99" "$bare_p99"
  awk -v r="$ratio" -v t="$target" 'BEGIN { exit !(r >= t) }' || status=1
done
if [ "$status" -eq 0 ]; then
  echo "target met: /health at $target or more of the bare server at both loads"
else
  echo "target missed: /health below $target of the bare server"
fi
exit $status
