#!/usr/bin/env bash
# Footprint of an idle, unpaired agent in the private test network: time from exec until
# /api/status first answers 200 (median of 20 starts), resident memory after 60 s idle, CPU time
# over those 60 s. Targets: under 20 ms, under 8 MiB, under 0.05 s.
#
#   bench/footprint.sh [BUILD_DIR]     (default: build; needs quillon-agent and bench_footprint)
#
# STARTS and IDLE_SECONDS in the environment shorten a trial run.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
for program in "$build/quillon-agent" "$build/bench_footprint"; do
  [ -x "$program" ] || { echo "missing: $program (build it first)" >&2; exit 1; }
done
exec "$root/tests/sandbox" "$build/bench_footprint" "$build/quillon-agent" \
  "${STARTS:-20}" "${IDLE_SECONDS:-60}"
