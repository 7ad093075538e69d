#!/usr/bin/env bash
# The command road under load: its own PostgreSQL, Redis and etcd (scripts/services), fake-platform, the driver
# binary and N driver-sim instances, then 64 REST clients for S seconds and the same I/O done directly.
# Usage: tools/cmdload/run.sh BUILD_DIR [SECONDS] [INSTANCES] [CLIENTS]
# With CMDLOAD_PERF=1 the binary is sampled (perf record -g) while the REST clients run, with CMDLOAD_PERF=dwarf
# through DWARF unwinding (slower, whole stacks); the report is kept. CMDLOAD_PERF_TARGET=platform samples
# fake-platform instead, in both phases. CMDLOAD_DB_CONNS=N makes the raw clients share N database connections
# (default: one each). COMMAND_SHARE=N sets the command road's places (all projects') instead of the built-in 64.
# With CMDLOAD_RECORDS=N it runs only the command-record list instead: N records (with relations and logs) written
# straight into the store, then listed through the binary (cmdload records: time, body size, the binary's peak RSS
# before and after; CMDLOAD_ROUNDS=K asks both lists K times; CMDLOAD_CONCURRENT=C then asks C lists of
# CMDLOAD_LIMIT records, default 20000, at once: statuses, peak RSS growth and the RSS a few seconds after).
# CMDLOAD_KEEP=1 keeps the work folder (logs, database) of a run that ended well. CMDLOAD_DRIVER=PATH runs that
# binary in place of the build's, to compare two builds. PROJECTS=2 runs two projects, each with its own instances
# (one driver group each) and half the clients: the REST phase then prints the usual line for their sum and one line
# per project, "rest project=NAME commands/s=R p99_ms=P"; the direct-I/O phase is as with one.
# Once the binary serves it prints its idle threads by name. After each phase it prints the CPU milliseconds per
# command of every process taking part (the binary, fake-platform, driver-sim, PostgreSQL, Redis and the load tool
# itself), so each figure shows whose CPU set it, and the thread switches per command of the binary and of
# fake-platform; after the REST phase also the binary's switches per command by thread name, with the number of
# such threads, so a figure shows which hand-off sets it.
set -euo pipefail
build="$(cd "${1:?build dir}" && pwd)"
secs="${2:-5}"
n="${3:-8}"
clients="${4:-64}"
src="$(cd "$(dirname "$0")/../.." && pwd)"
work="$(mktemp -d "$build/cmdload.XXXXXX")"
chmod 755 "$work"  # the database server runs as its own user
pids=()
cleanup() {
  local rc=$?
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  "$src/scripts/services" stop "$work/svc" >/dev/null 2>&1 || true
  # A run that failed keeps its logs (a database and logs, a few hundred MiB), and so does one that sampled (its
  # reports) or was asked to (CMDLOAD_KEEP=1); one that ended well leaves nothing.
  if [ "$rc" = 0 ] && [ "${1:-}" != keep ] && [ -z "${CMDLOAD_PERF:-}${CMDLOAD_KEEP:-}" ]; then
    rm -rf "$work"
  else
    echo "logs kept in $work" >&2
  fi
}
trap cleanup EXIT
# CPU seconds (user + system) a process has used so far.
cpu_s() { awk -v hz="$(getconf CLK_TCK)" '{ printf "%.2f", ($14 + $15) / hz }' "/proc/$1/stat"; }
# The same over a process and its children (the database server's backends): the running ones, and through the
# parent's own counts (fields 16 and 17) the ones that have ended, such as the raw phase's connections.
cpu_tree_s() {
  local c
  {
    awk '{ print $14 + $15 + $16 + $17 }' "/proc/$1/stat"
    for c in $(pgrep -P "$1" || true); do awk '{ print $14 + $15 }' "/proc/$c/stat" 2>/dev/null || true; done
  } | awk -v hz="$(getconf CLK_TCK)" '{ t += $1 } END { printf "%.2f", t / hz }'
}
# Every process of the run but the load tool, as "name=cpu_s ...".
cpu_all() {
  echo "driver=$(cpu_s "$driver_pid") fake-platform=$(cpu_s "$platform_pid") driver-sim=$(cpu_s "$sim_pid")" \
    "postgres=$(cpu_tree_s "$pg_pid") redis=$(cpu_s "$redis_pid")"
}
# Context switches (voluntary and not) of a process's live threads so far.
switches() {
  cat /proc/"$1"/task/*/status 2>/dev/null | awk '/ctxt_switches/ { t += $2 } END { print t + 0 }'
}
# The same per thread, as "tid name switches" lines (numbers at the end of a name dropped).
switches_by_thread() {
  local t
  for t in /proc/"$1"/task/*; do
    awk -v tid="${t##*/}" -v name="$(sed 's/[0-9]*$//' "$t/comm" 2>/dev/null)" \
      '/ctxt_switches/ { s += $2 } END { print tid, name, s + 0 }' "$t/status" 2>/dev/null || true
  done
}
# The binary's switches per command by thread name between two switches_by_thread snapshots, most first.
switches_report() {
  awk -v n="$3" 'FNR == NR { before[$1] = $3; next }
    { d[$2] += $3 - before[$1]; cnt[$2]++ }
    END {
      if (n < 1) n = 1
      line = "driver_switches_by_thread:"
      PROCINFO["sorted_in"] = "@val_num_desc"
      for (k in d) if (d[k] / n >= 0.05) line = line sprintf(" %s(%d)=%.2f", k, cnt[k], d[k] / n)
      print line
    }' <(echo "$1") <(echo "$2")
}
# CPU ms per command of each process between two cpu_all lines; $3 is the load tool's line (commands=,
# self_cpu_s=).
cpu_report() {
  awk -v a="$1" -v b="$2" -v t="$3" 'BEGIN {
    na = split(a, as, " "); split(b, bs, " "); nt = split(t, ts, " ")
    for (i = 1; i <= nt; i++) { split(ts[i], kv, "="); tool[kv[1]] = kv[2] }
    n = tool["commands"] + 0; if (n < 1) n = 1
    line = "cpu_ms_per_command:"; total = 0
    for (i = 1; i <= na; i++) {
      split(as[i], x, "="); split(bs[i], y, "=")
      d = y[2] - x[2]; total += d; line = line sprintf(" %s=%.2f", x[1], d * 1000 / n)
    }
    d = tool["self_cpu_s"] + 0; total += d
    printf "%s cmdload=%.2f total=%.2f\n", line, d * 1000 / n, total * 1000 / n
  }'
}
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

"$src/scripts/services" start "$work/svc" etcd redis postgres >"$work/services.log" 2>&1 || { cat "$work/services.log" >&2; exit 1; }
source "$work/svc/env"
mark="load$RANDOM$RANDOM"
project="$mark"
projects="${PROJECTS:-1}"
[ "$projects" = 1 ] || [ "$projects" = 2 ] || { echo "PROJECTS is 1 or 2" >&2; exit 2; }
project2="${mark}b"

mkdir -p "$work/fixtures"
python3 - "$work/fixtures" "$n" <<'PY'
import json, sys
d, n = sys.argv[1], int(sys.argv[2])
form = [{"type": "number", "tagValue": {"minValue": 0, "maxValue": 100, "minRaw": 0, "maxRaw": 4000}}]
# A table definition of the size of a real one: forty fields.
schema = {f"field{k}": {"type": "number", "title": f"field {k}", "description": "a field of the load table"}
          for k in range(40)}
tables = [{"id": f"t{i}", "name": f"t{i}", "schema": schema, "device": {"driver": "simdrv", "groupId": "g1",
           "commands": [{"name": "setSpeed", "form": form}]}} for i in range(1, n + 1)]
flows = [{"id": f"f{s}{i}", "type": "指令事件", "status": "published", "publishFlow": [{"id": "n1"}],
          "settings": {"table": {"id": f"t{i}"}, "cmdStatus": s, "command": [{"name": "setSpeed"}]}}
         for i in range(1, n + 1) for s in ("send", "success")]
json.dump(tables, open(f"{d}/tables.json", "w"))
json.dump({f"t{i}": [{"id": "r1", "name": "r1"}] for i in range(1, n + 1)}, open(f"{d}/records.json", "w"))
json.dump(flows, open(f"{d}/flows.json", "w"))
json.dump([{"id": "u1", "name": "load user"}], open(f"{d}/users.json", "w"))
json.dump({"tokenType": "Bearer", "expiresAt": 4102444800, "accessToken": "load"}, open(f"{d}/token.json", "w"))
PY

regs=()
for s in spm core flow flow-engine data-service warning report; do regs+=(--register "$s:test=$mark"); done
"$build/tools/fake-platform/fake-platform" --fixtures "$work/fixtures" --etcd "$DMS_TEST_ETCD" "${regs[@]}" \
  --ready-file "$work/ready.json" >"$work/platform.log" 2>&1 &
platform_pid=$!
pids+=($platform_pid)
for _ in $(seq 300); do [ -f "$work/ready.json" ] && break; sleep 0.1; done
core="$(python3 -c 'import json,sys; r=json.load(open(sys.argv[1])); print([i["endpoint"] for i in r["instances"] if i["name"]=="core"][0][7:])' "$work/ready.json")"

"$build/tools/cmdload/cmdload" setup --project "$project" --instances "$n"
# The second project's instances have ids of their own: an id is taken by the first project that connects it.
[ "$projects" = 2 ] && "$build/tools/cmdload/cmdload" setup --project "$project2" --instances "$n" --prefix simb-

key="cmdload-signing-key-$RANDOM"
http_port="$(free_port)"; grpc_port="$(free_port)"
cat >"$work/config.yaml" <<YAML
App:
  ServerName: "$mark"
  RunMode: release
  EtcdConfig: /cmdload-config/$mark/
  Etcd: {Endpoints: ["$DMS_TEST_ETCD"], DialTimeout: 5}
  Log: {Level: 4, Output: stdout}
  Redis: {Addrs: ["$DMS_TEST_REDIS"]}
  JWTAuth: {SigningKey: $key, Expired: 3600, RedisPrefix: "load:"}
  API: {Metadata: {test: "$mark"}, Type: project, ProjectId: p-token, AK: ak, SK: sk, Timeout: 30}
  Orm:
    DBType: postgres
    MaxOpenConns: 64  # one connection per client: fewer idle ones reconnect under load
    MaxIdleConns: 64
    Postgres: {Host: $DMS_TEST_PG_HOST, Port: $DMS_TEST_PG_PORT, User: $DMS_TEST_PG_USER, Password: "$DMS_TEST_PG_PASSWORD", DBName: postgres, SSLMode: disable}
  Root: {UserName: root}
  Server:
    HTTP: {Host: 127.0.0.1, Port: $http_port}
    GRPC: {Host: 127.0.0.1, Port: $grpc_port}
${COMMAND_SHARE:+Service: {CommandShare: $COMMAND_SHARE\}}
YAML
"${CMDLOAD_DRIVER:-$build/cmd/driver/driver}" -c "$work/config.yaml" >"$work/driver.log" 2>&1 &
driver_pid=$!
pids+=($driver_pid)
token="$(MINT_TOKEN_KEY="$key" "$build/tools/mint-token/mint-token" sign --type project --user u1 --project "$project")"
token2="$(MINT_TOKEN_KEY="$key" "$build/tools/mint-token/mint-token" sign --type project --user u1 --project "$project2")"
for _ in $(seq 300); do curl -s -o /dev/null "http://127.0.0.1:$http_port/" && break; sleep 0.1; done
# The binary's threads once it serves, before any driver or command, by name (numbered names counted together).
sleep 1
echo "idle: threads=$(find /proc/"$driver_pid"/task -mindepth 1 -maxdepth 1 | wc -l)" \
  "$(cat /proc/"$driver_pid"/task/*/comm 2>/dev/null | sed 's/[0-9]*$//' | sort | uniq -c | sort -rn |
    awk '{ printf "%s%s=%s", (NR > 1 ? " " : ""), $2, $1 }')"

"$build/tools/driver-sim/driver-sim" --addr "127.0.0.1:$grpc_port" load --project "$project" --driver-id simdrv \
  --instances "$n" --service-prefix sim- --report-ms 60000 >"$work/sim.log" 2>&1 &
sim_pid=$!
pids+=($sim_pid)
if [ "$projects" = 2 ]; then
  "$build/tools/driver-sim/driver-sim" --addr "127.0.0.1:$grpc_port" load --project "$project2" --driver-id simdrv \
    --instances "$n" --service-prefix simb- --report-ms 60000 >"$work/sim2.log" 2>&1 &
  pids+=($!)
fi
pg_pid="$(head -1 "$work/svc/pg/data/postmaster.pid")"
redis_pid="$(awk '$1 == "redis" { print $2; exit }' "$work/svc/pids")"
# Ready once a command reaches the last table's instance (of each project).
ready() {
  for _ in $(seq 600); do
    code="$(curl -s -o /dev/null -w '%{http_code}' -X POST "http://127.0.0.1:$http_port/driver/driver/command" \
      -H "Authorization: Bearer $2" -H "x-request-project: $1" -H 'Content-Type: application/json' \
      -d "{\"table\":\"t$n\",\"tableData\":\"r1\",\"name\":\"setSpeed\",\"params\":{\"speed\":50}}" || true)"
    [ "$code" = 200 ] && return 0
    sleep 0.1
  done
  echo "the road did not come up for $1 (last answer $code); see $work" >&2
  trap - EXIT
  cleanup keep
  exit 1
}
ready "$project" "$token"
[ "$projects" = 2 ] && ready "$project2" "$token2"

if [ -n "${CMDLOAD_RECORDS:-}" ]; then
  "$build/tools/cmdload/cmdload" records --http "127.0.0.1:$http_port" --token "$token" --project "$project" \
    --rows "$CMDLOAD_RECORDS" --pid "$driver_pid" --rounds "${CMDLOAD_ROUNDS:-1}" \
    --concurrent "${CMDLOAD_CONCURRENT:-0}" --limit "${CMDLOAD_LIMIT:-20000}"
  exit 0
fi
echo "instances=$n clients=$clients seconds=$secs cores=$(nproc)"
perf_target="$driver_pid"
[ "${CMDLOAD_PERF_TARGET:-}" = platform ] && perf_target="$platform_pid"
# Samples the target during the next phase; the report goes to $work/perf-<phase>.txt.
start_perf() {
  [ -n "${CMDLOAD_PERF:-}" ] || return 0
  local graph=(-g -F 499)
  [ "$CMDLOAD_PERF" = dwarf ] && graph=(--call-graph dwarf,16384 -F 99)
  perf record -q "${graph[@]}" -p "$perf_target" -o "$work/perf-$1.data" -- sleep "$secs" >/dev/null 2>&1 &
  perf_pid=$!
}
end_perf() {
  [ -n "${perf_pid:-}" ] || return 0
  wait "$perf_pid" || true
  perf report -i "$work/perf-$1.data" --no-children --sort comm,dso,sym --stdio 2>/dev/null | head -80 \
    >"$work/perf-$1.txt" || true
  echo "perf: $work/perf-$1.txt"
  perf_pid=
}
# One phase: the load tool's line, then the CPU per command of every process.
phase() {
  local before after out sw_d sw_p n by by_after
  before="$(cpu_all)"
  sw_d="$(switches "$driver_pid")"; sw_p="$(switches "$platform_pid")"; by="$(switches_by_thread "$driver_pid")"
  out="$("$build/tools/cmdload/cmdload" "$@")"
  sw_d=$(( $(switches "$driver_pid") - sw_d )); sw_p=$(( $(switches "$platform_pid") - sw_p ))
  by_after="$(switches_by_thread "$driver_pid")"
  after="$(cpu_all)"
  echo "$out"
  cpu_report "$before" "$after" "$out"
  n="$(echo "$out" | sed -n 's/.* commands=\([0-9]*\).*/\1/p')"
  awk -v d="$sw_d" -v p="$sw_p" -v n="${n:-0}" \
    'BEGIN { if (n < 1) n = 1; printf "switches_per_command: driver=%.1f fake-platform=%.1f\n", d / n, p / n }'
  [ "$1" = raw ] || switches_report "$by" "$by_after" "${n:-0}"
  echo "load: $(uptime | sed 's/.*load average: //')"
}
# Both projects' load tools at once; their sum as the usual line, then a line per project.
rest_two() {
  local half=$(( clients / 2 )) o1 o2
  "$build/tools/cmdload/cmdload" rest --http "127.0.0.1:$http_port" --token "$token" --project "$project" \
    --tables "$n" --clients "$half" --seconds "$secs" >"$work/rest1.out" &
  o1=$!
  "$build/tools/cmdload/cmdload" rest --http "127.0.0.1:$http_port" --token "$token2" --project "$project2" \
    --tables "$n" --clients "$(( clients - half ))" --seconds "$secs" >"$work/rest2.out" &
  o2=$!
  wait "$o1" "$o2"
  awk -v p1="$project" -v p2="$project2" '
    { for (i = 2; i <= NF; i++) { split($i, kv, "="); v[FILENAME, kv[1]] = kv[2] } f[++k] = FILENAME }
    END {
      a = f[1]; b = f[2]
      p99 = v[a, "p99_ms"] > v[b, "p99_ms"] ? v[a, "p99_ms"] : v[b, "p99_ms"]
      printf "rest commands/s=%.0f p99_ms=%.2f errors=%d commands=%d self_cpu_s=%.2f busy=%d\n",
        v[a, "commands/s"] + v[b, "commands/s"], p99, v[a, "errors"] + v[b, "errors"],
        v[a, "commands"] + v[b, "commands"], v[a, "self_cpu_s"] + v[b, "self_cpu_s"], v[a, "busy"] + v[b, "busy"]
      printf "rest project=%s commands/s=%s p99_ms=%s\n", p1, v[a, "commands/s"], v[a, "p99_ms"]
      printf "rest project=%s commands/s=%s p99_ms=%s\n", p2, v[b, "commands/s"], v[b, "p99_ms"]
    }' "$work/rest1.out" "$work/rest2.out"
}
# As phase, over both projects' load tools.
phase_two() {
  local before after out sw_d sw_p cnt by by_after
  before="$(cpu_all)"
  sw_d="$(switches "$driver_pid")"; sw_p="$(switches "$platform_pid")"; by="$(switches_by_thread "$driver_pid")"
  out="$(rest_two)"
  sw_d=$(( $(switches "$driver_pid") - sw_d )); sw_p=$(( $(switches "$platform_pid") - sw_p ))
  by_after="$(switches_by_thread "$driver_pid")"
  after="$(cpu_all)"
  echo "$out"
  cpu_report "$before" "$after" "$(echo "$out" | head -1)"
  cnt="$(echo "$out" | head -1 | sed -n 's/.* commands=\([0-9]*\).*/\1/p')"
  awk -v d="$sw_d" -v p="$sw_p" -v n="${cnt:-0}" \
    'BEGIN { if (n < 1) n = 1; printf "switches_per_command: driver=%.1f fake-platform=%.1f\n", d / n, p / n }'
  switches_report "$by" "$by_after" "${cnt:-0}"
  echo "load: $(uptime | sed 's/.*load average: //')"
}
start_perf rest
if [ "$projects" = 2 ]; then
  phase_two
else
  phase rest --http "127.0.0.1:$http_port" --token "$token" --project "$project" --tables "$n" --clients "$clients" \
    --seconds "$secs"
fi
end_perf rest
# The raw phase does not touch the binary: only fake-platform is worth sampling there.
[ "$perf_target" = "$platform_pid" ] && start_perf raw
phase raw --platform "$core" --project "$project" --clients "$clients" --seconds "$secs" --db-conns "${CMDLOAD_DB_CONNS:-0}"
end_perf raw
