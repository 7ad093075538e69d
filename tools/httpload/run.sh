#!/usr/bin/env bash
# Loads the JSON route with wrk on loopback: 4 threads, 64 connections, 10 seconds.
# Usage: tools/httpload/run.sh BUILD_DIR [--bare]
set -euo pipefail
build="${1:?build dir}"
shift || true
bin="$build/tools/httpload/httpload"
out="$(mktemp)"
"$bin" --seconds 30 "$@" >"$out" &
pid=$!
trap 'kill "$pid" 2>/dev/null || true; rm -f "$out"' EXIT
for _ in $(seq 50); do grep -q listening "$out" && break; sleep 0.1; done
addr="$(sed -n 's/^listening on //p' "$out")"
wrk -t4 -c64 -d10s --latency -H "x-request-project: p1" "http://$addr/driver/ping/1"
