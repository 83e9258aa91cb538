# Sourced by the benchmark scripts that drive wrk (bench/bridge.sh, bench/http_server.sh): one wrk
# run and the figures they read from it. Uses the caller's $duration and $host_header.

# Runs wrk on `url` with `conns` keep-alive connections over `threads` threads and prints
# "<requests per second> <p99 in ms>". A run with errors (non-2xx replies, socket errors) is shown
# on standard error and fails (status 1) after its figures; the caller decides whether that ends
# the benchmark.
measure() {
  local url=$1 conns=$2 threads=$3 out status=0
  out=$(wrk -t"$threads" -c"$conns" -d"$duration" --latency -H "$host_header" "$url")
  if grep -q 'Non-2xx\|Socket errors' <<<"$out"; then
    echo "errors in wrk run on $url:" >&2
    echo "$out" >&2
    status=1
  fi
  awk '
    /Requests\/sec:/ { rps = $2 }
    $1 == "99%" {
      v = $2; unit = v; sub(/[0-9.]+/, "", unit); sub(/[a-z]+$/, "", v)
      if (unit == "us") v /= 1000; else if (unit == "s") v *= 1000; else if (unit == "m") v *= 60000
      p99 = v
    }
    END { printf "%.0f %.3f\n", rps, p99 }' <<<"$out"
  return "$status"
}
