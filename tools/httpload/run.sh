#!/usr/bin/env bash
# Loads the JSON route with wrk on loopback (4 threads, 64 connections by default) against a bare Beast baseline
# and the frame's server, in interleaved runs, and prints requests/s, p50, p99 and the ratio to the baseline.
# Usage: tools/httpload/run.sh BUILD_DIR [RUNS] [CONNECTIONS]
set -euo pipefail
build="${1:?build dir}"
runs="${2:-3}"
conns="${3:-64}"
bin="$build/tools/httpload/httpload"

# One wrk run against a fresh server in MODE; prints "req/s p50 p99" (latencies in ms).
measure() {
  local mode="$1" out pid addr
  out="$(mktemp)"
  "$bin" --seconds 20 $mode >"$out" &
  pid=$!
  for _ in $(seq 50); do grep -q listening "$out" && break; sleep 0.1; done
  addr="$(sed -n 's/^listening on //p' "$out")"
  wrk -t4 -c"$conns" -d5s --latency -H "x-request-project: p1" "http://$addr/driver/ping/1" |
    awk '
      function ms(v) { if (v ~ /us$/) return v / 1000; if (v ~ /ms$/) return v + 0; if (v ~ /s$/) return v * 1000; return v }
      /^ +50%/ { p50 = ms($2) } /^ +99%/ { p99 = ms($2) } /^Requests\/sec/ { rps = $2 }
      END { printf "%.0f %.2f %.2f\n", rps, p50, p99 }'
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  rm -f "$out"
}

declare -A rps p50 p99
modes=("--beast" "--bare" "")
names=("beast" "no-middleware" "whole-chain")
for r in $(seq "$runs"); do
  for i in "${!modes[@]}"; do
    read -r a b c < <(measure "${modes[$i]}")
    rps[${names[$i]}]+="$a "; p50[${names[$i]}]+="$b "; p99[${names[$i]}]+="$c "
  done
done
median() { tr ' ' '\n' | sed '/^$/d' | sort -g | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }
base="$(echo "${rps[beast]}" | median)"
printf "%-14s %10s %8s %8s %6s   (medians of %s runs, c=%s, load %s)\n" route req/s p50ms p99ms ratio "$runs" "$conns" \
  "$(cut -d' ' -f1-3 /proc/loadavg)"
for n in "${names[@]}"; do
  m="$(echo "${rps[$n]}" | median)"
  printf "%-14s %10s %8s %8s %6.2f\n" "$n" "$m" "$(echo "${p50[$n]}" | median)" "$(echo "${p99[$n]}" | median)" \
    "$(echo "$m / $base" | bc -l)"
done
