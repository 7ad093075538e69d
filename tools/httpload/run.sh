#!/usr/bin/env bash
# Loads the JSON route with wrk on loopback (4 threads) against a bare Beast baseline and the frame's server, in
# interleaved runs, and prints requests/s, p50, p99, the ratio to the baseline, the share of answers that were not
# 2xx and the server's CPU time per request (user + system, less sensitive than requests/s to a loaded machine), per
# route and connection count:
#   beast          the baseline, answered inline by plain Beast sessions
#   no-middleware  the frame's server, the route on an engine without middleware
#   whole-chain    the frame's whole chain without the token check
#   token-401      the whole chain with the token check, no token: 401
#   driver-401     the driver binary itself (configs/config.yaml, so its logging too, standard output to a file as
#                  the tool's own), GET /driver/driver/list without a token: 401; compare it with token-401
#   token-valid    the same with a valid token (checked against the Redis blacklist)
#   beast-redis    the baseline with the blacklist's Redis round trip before each answer, for token-valid
# The token routes and beast-redis need Redis, the driver binary also etcd and PostgreSQL: DMS_TEST_REDIS,
# DMS_TEST_ETCD and DMS_TEST_PG_* when all are set, else servers started with scripts/services for the run. The token
# is minted by tools/mint-token with a signing key made for the run.
# Each route's answers are checked: token-401 and driver-401 must answer 401 to every request, every other route 2xx, and no
# request may fail on its socket or time out. A route whose figures come from other answers is marked FAILED and the
# script exits with 1.
# Usage: tools/httpload/run.sh BUILD_DIR [RUNS] [CONNECTIONS, comma-separated]
#
# With "floods" for RUNS it prints instead how one client (wrk, 64 connections, 5 s, a valid token) fares while
# another floods the frame's server (the whole chain with the token check, a 60 s request deadline as commands
# waiting for a driver have), beside the same run without the flood (httpload --flood, bounded in time and count):
#   reset    POST /driver/silent/1 (waits as a command to a silent driver), then a reset at once
#   fin      the same, closed at once
#   idle     4096 connections (the connection limit) that each got a 401 and stay idle, reopened when closed
#   trickle  8 authenticated connections declaring 32 MiB bodies and sending 1 KiB of them every 100 ms
# The other client asks GET /driver/ping/1, or, beside trickle, POST /driver/echo with a small JSON body. Each row
# gives its requests/s, the ratio of its 2xx answers per second to those of the run without flood, its p99 and how
# many answers were not 2xx; the goal is a ratio of 0.9 or more and no such answer. A row below the goal is marked
# FAILED and the script exits with 1.
#   tools/httpload/run.sh BUILD_DIR floods [RUNS]
set -euo pipefail
build="${1:?build dir}"
runs="${2:-3}"
conns_list="${3:-64}"
bin="$build/tools/httpload/httpload"
mint="$build/tools/mint-token/mint-token"
driver="$build/cmd/driver/driver"
here="$(cd "$(dirname "$0")/../.." && pwd)"

services=""
cleanup() {
  [[ -n "$services" ]] || return 0
  "$here/scripts/services" stop "$services" >/dev/null 2>&1 || true
  rm -rf "$services"
}
trap cleanup EXIT
for b in "$bin" "$mint" "$driver"; do
  [[ -x "$b" ]] || { echo "httpload: $b is not built (targets dms_tools_httpload, dms_tools_mint-token, driver)" >&2; exit 1; }
done
if [[ -z "${DMS_TEST_REDIS:-}" || -z "${DMS_TEST_ETCD:-}" || -z "${DMS_TEST_PG_HOST:-}" ]]; then
  services="$(mktemp -d "$build/httpload-services.XXXXXX")"
  # mktemp makes it 0700, but PostgreSQL and MariaDB run as their own users and must reach their data below it.
  chmod 755 "$services"
  "$here/scripts/services" start "$services" etcd redis postgres >/dev/null
  # shellcheck disable=SC1091
  source "$services/env"
fi
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}
MINT_TOKEN_KEY="$(head -c 32 /dev/urandom | base64)"
export MINT_TOKEN_KEY
token="$("$mint" sign --type project --user u1 --project p1)"

# One wrk run against a fresh server; prints "req/s p50 p99 non2xx-share cpu-us-per-request requests non2xx
# socket-errors probe-status" (latencies in ms; the probe is one request by curl before the run, with the same headers).
# Arguments: connections, server flags ("driver" for the binary), then extra wrk arguments (headers only).
measure() {
  local conns="$1" mode="$2" out pid addr path=/driver/ping/1
  shift 2
  out="$(mktemp)"
  if [[ "$mode" == driver ]]; then
    local http grpc
    http="$(free_port)" grpc="$(free_port)"
    addr="127.0.0.1:$http" path=/driver/driver/list
    env "App.Etcd.Endpoints=$DMS_TEST_ETCD" "App.Redis.Addrs=$DMS_TEST_REDIS" \
      "App.Orm.Postgres.Host=$DMS_TEST_PG_HOST" "App.Orm.Postgres.Port=$DMS_TEST_PG_PORT" \
      "App.Orm.Postgres.User=$DMS_TEST_PG_USER" "App.Orm.Postgres.Password=$DMS_TEST_PG_PASSWORD" \
      "App.Orm.Postgres.DBName=postgres" "App.Server.HTTP.Port=$http" "App.Server.GRPC.Port=$grpc" \
      "$driver" -c "$here/configs/config.yaml" >"$out" 2>&1 &
    pid=$!
    # Serving once it answers (401 without a token), or given up on once it has ended.
    for _ in $(seq 300); do
      [[ "$(curl -s -m 2 -o /dev/null -w '%{http_code}' "http://$addr$path" || true)" == 401 ]] && break
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
  else
    # shellcheck disable=SC2086
    "$bin" --seconds 20 $mode >"$out" 2>&1 &
    pid=$!
    for _ in $(seq 50); do grep -q listening "$out" && break; sleep 0.1; done
    addr="$(sed -n 's/^listening on //p' "$out")"
  fi
  local ticks0 ticks1 report probe
  probe="$(curl -s -o /dev/null -w '%{http_code}' -H "x-request-project: p1" "$@" "http://$addr$path" || true)"
  ticks0="$(awk '{print $14 + $15}' "/proc/$pid/stat" 2>/dev/null || echo 0)"
  report="$(wrk -t4 -c"$conns" -d5s --latency -H "x-request-project: p1" "$@" "http://$addr$path" || true)"
  ticks1="$(awk '{print $14 + $15}' "/proc/$pid/stat" 2>/dev/null || echo 0)"
  echo "$report" |
    awk -v ticks="$((ticks1 - ticks0))" -v hz="$(getconf CLK_TCK)" -v probe="${probe:-000}" '
      function ms(v) { if (v ~ /us$/) return v / 1000; if (v ~ /ms$/) return v + 0; if (v ~ /s$/) return v * 1000; return v }
      /^ +50%/ { p50 = ms($2) } /^ +99%/ { p99 = ms($2) } /^Requests\/sec/ { rps = $2 }
      /requests in/ { total = $1 } /Non-2xx/ { bad = $NF }
      /Socket errors/ { gsub(/,/, ""); errors = $4 + $6 + $8 + $10 }
      END { printf "%.0f %.2f %.2f %.2f %.1f %d %d %d %s\n", rps, p50, p99, (total > 0 ? bad / total : 0),
            (total > 0 ? ticks / hz / total * 1e6 : 0), total, bad, errors, probe }'
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  rm -f "$out"
}

# One flood row: a fresh server, the flood (none: no flood) started first, then wrk on `path` (POST with a JSON
# body when `post`). Prints "req/s p99 non2xx total socket-errors | flood summary".
flood_measure() {
  local kind="$1" path="$2" post="$3" out fout pid fpid addr script report
  out="$(mktemp)" fout="$(mktemp)" script="$(mktemp --suffix .lua)"
  "$bin" --seconds 60 --timeout 60 --token "$DMS_TEST_REDIS" >"$out" 2>&1 &
  pid=$!
  for _ in $(seq 50); do grep -q listening "$out" && break; sleep 0.1; done
  addr="$(sed -n 's/^listening on //p' "$out")"
  fpid=""
  if [[ "$kind" != none ]]; then
    "$bin" --flood "$kind" --target "$addr" --seconds 20 --auth "$token" >"$fout" 2>&1 &
    fpid=$!
    for _ in $(seq 600); do grep -q ready "$fout" && break; sleep 0.1; done
    sleep 2  # under way
  fi
  : >"$script"
  if [[ "$post" == post ]]; then
    printf '%s\n' 'wrk.method = "POST"' "wrk.body = '{\"status\":\"ok\",\"count\":1}'" \
      'wrk.headers["Content-Type"] = "application/json"' >"$script"
  fi
  report="$(wrk -t4 -c64 -d5s --latency -s "$script" -H "x-request-project: p1" -H "Authorization: Bearer $token" \
    "http://$addr$path" || true)"
  if [[ -n "$fpid" ]]; then
    kill -TERM "$fpid" 2>/dev/null || true
    wait "$fpid" 2>/dev/null || true
  fi
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  echo "$report" |
    awk -v flood="$(grep '^flood' "$fout" || true)" '
      function ms(v) { if (v ~ /us$/) return v / 1000; if (v ~ /ms$/) return v + 0; if (v ~ /s$/) return v * 1000; return v }
      /^ +99%/ { p99 = ms($2) } /^Requests\/sec/ { rps = $2 }
      /requests in/ { total = $1 } /Non-2xx/ { bad = $NF }
      /Socket errors/ { gsub(/,/, ""); errors = $4 + $6 + $8 + $10 }
      END { printf "%.0f %.2f %d %d %d | %s\n", rps, p99, bad, total, errors, flood }'
  rm -f "$out" "$fout" "$script"
}

if [[ "$runs" == floods ]]; then
  rounds="${3:-1}"
  rows=("none GET" "reset GET" "fin GET" "idle GET" "none POST" "trickle POST")
  printf "%-8s %-5s %9s %6s %8s %7s   %s\n" flood other req/s ratio p99ms non2xx "flood client (load $(cut -d' ' -f1-3 /proc/loadavg))"
  for _ in $(seq "$rounds"); do
    declare -A good=()
    for row in "${rows[@]}"; do
      read -r kind method <<<"$row"
      path=/driver/ping/1 post=""
      [[ "$method" == POST ]] && path=/driver/echo post=post
      IFS='|' read -r figures flood < <(flood_measure "$kind" "$path" "$post")
      read -r rps p99 nbad total errors <<<"$figures"
      ok=$(( total > 0 ? (total - nbad - errors) : 0 ))
      # 2xx answers per second, against the run of the same client without flood.
      rate="$(echo "$rps * $ok / ($total + ($total == 0))" | bc -l)"
      [[ "$kind" == none ]] && good[$method]="$rate"
      ratio="$(echo "$rate / (${good[$method]:-0} + (${good[$method]:-0} == 0))" | bc -l)"
      why=""
      if (( $(echo "$ratio < 0.9" | bc -l) )) || [[ "$nbad" -ne 0 || "$errors" -ne 0 ]]; then why="   FAILED"; failed=1; fi
      printf "%-8s %-5s %9s %6.2f %8s %7s  %s%s\n" "$kind" "$method" "$rps" "$ratio" "$p99" "$nbad" "$flood" "$why"
    done
  done
  if [[ "${failed:-0}" -ne 0 ]]; then
    echo "httpload: FAILED: a row is below the goal" >&2
    exit 1
  fi
  exit 0
fi

names=("beast" "no-middleware" "whole-chain" "token-401" "driver-401" "token-valid" "beast-redis")
# Why one run's answers make its figures worthless, or nothing. Arguments: route, requests, non-2xx answers,
# socket errors, probe status.
failure() {
  local n="$1" total="$2" bad="$3" errors="$4" probe="$5" want=200 want_bad="$3"
  if [[ "$n" == *-401 ]]; then want=401 want_bad="$total"; else want_bad=0; fi
  if [[ "$total" -eq 0 ]]; then echo "no request answered"
  elif [[ "$errors" -gt 0 ]]; then echo "$errors requests failed on their sockets"
  elif [[ "$probe" != "$want" ]]; then echo "answered $probe, not $want"
  elif [[ "$bad" -ne "$want_bad" ]]; then echo "$bad of $total answers not 2xx, $want_bad expected"
  fi
}
failed=0
median() { tr ' ' '\n' | sed '/^$/d' | sort -g | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }
IFS=, read -r -a conns_all <<<"$conns_list"
for conns in "${conns_all[@]}"; do
  declare -A rps=() p50=() p99=() bad=() cpu=() why=()
  for _ in $(seq "$runs"); do
    for n in "${names[@]}"; do
      case "$n" in
        beast) args=("--beast") ;;
        no-middleware) args=("--bare") ;;
        whole-chain) args=("") ;;
        token-401) args=("--token $DMS_TEST_REDIS") ;;
        driver-401) args=("driver") ;;
        token-valid) args=("--token $DMS_TEST_REDIS" -H "Authorization: Bearer $token") ;;
        beast-redis) args=("--beast-redis $DMS_TEST_REDIS" -H "Authorization: Bearer $token") ;;
      esac
      read -r a b c d e total nbad errors probe < <(measure "$conns" "${args[@]}") || true
      rps[$n]+="$a "; p50[$n]+="$b "; p99[$n]+="$c "; bad[$n]+="$d "; cpu[$n]+="$e "
      w="$(failure "$n" "$total" "$nbad" "$errors" "$probe")"
      [[ -z "$w" || -n "${why[$n]:-}" ]] || why[$n]="$w"
    done
  done
  base="$(echo "${rps[beast]}" | median)"
  printf "%-14s %10s %8s %8s %6s %7s %9s   (medians of %s runs, c=%s, load %s)\n" route req/s p50ms p99ms ratio \
    non2xx cpu-us/req "$runs" "$conns" "$(cut -d' ' -f1-3 /proc/loadavg)"
  for n in "${names[@]}"; do
    m="$(echo "${rps[$n]}" | median)"
    ratio=0
    [[ "$base" -eq 0 ]] || ratio="$(echo "$m / $base" | bc -l)"
    printf "%-14s %10s %8s %8s %6.2f %7s %9s%s\n" "$n" "$m" "$(echo "${p50[$n]}" | median)" \
      "$(echo "${p99[$n]}" | median)" "$ratio" "$(echo "${bad[$n]}" | median)" \
      "$(echo "${cpu[$n]}" | median)" "${why[$n]:+   FAILED: ${why[$n]}}"
    [[ -z "${why[$n]:-}" ]] || failed=1
  done
done
if [[ "$failed" -ne 0 ]]; then
  echo "httpload: FAILED: figures above marked FAILED come from failed requests" >&2
  exit 1
fi
