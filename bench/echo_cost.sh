#!/usr/bin/env bash
# The cost of watching the line: the echo prober at one echo a second to four targets, beside an
# idle process, in the private test network (see bench/echo_cost.cc).
#
#   bench/echo_cost.sh [SECONDS] [socket|ping]   (default: 60 socket; the full run is 600)
#
# BUILD_DIR in the environment names the build (default: build; needs bench_echo_cost).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
[ -x "$build/bench_echo_cost" ] || { echo "missing: $build/bench_echo_cost (build it first)" >&2; exit 1; }
exec "$root/tests/sandbox" "$build/bench_echo_cost" "${1:-60}" "${2:-socket}"
