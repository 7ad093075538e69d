#!/usr/bin/env bash
# Waits for drivers that answer late or never, beside traffic that must not notice them: its own PostgreSQL, Redis
# and etcd (scripts/services), fake-platform, the driver binary, and driver-sim instances in two projects.
# Usage: [MAX_WORKERS=N] tools/cmdload/waits.sh BUILD_DIR silent [SECONDS] [WAITING] [CLIENTS]
#        [MAX_WORKERS=N] tools/cmdload/waits.sh BUILD_DIR reloads [SECONDS] [WAITING] [CLIENTS]
#        tools/cmdload/waits.sh BUILD_DIR batches [RECORDS] [DELAY_MS]
# silent: project "live" has instances that answer at once; project "mute" one that never answers. Its REST
# command and list routes are driven for SECONDS each, first alone, then while WAITING commands (2000) wait on the
# mute instance; the binary's threads and RSS are printed beside each phase.
# reloads: the same, but WAITING (600) reloads of the mute project's group wait, the first for the push its
# instance never answers and the others for their turn; project "live" drives its list and instance routes, and a
# line per route gives the rate and p99 during the flood beside those without it, and the 503s seen.
# batches: projects A and B each have one instance that answers every run request after DELAY_MS (200); an async
# batch over RECORDS records (400) runs in each project alone, then both at once (A first); each run prints when
# each batch finished and how far A was when B finished.
set -euo pipefail
build="$(cd "${1:?build dir}" && pwd)"
mode="${2:?silent or batches}"
src="$(cd "$(dirname "$0")/../.." && pwd)"
work="$(mktemp -d "$build/cmdwaits.XXXXXX")"
chmod 755 "$work"  # the database server runs as its own user
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  "$src/scripts/services" stop "$work/svc" >/dev/null 2>&1 || true
}
trap cleanup EXIT
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
# Threads and resident MiB of the binary.
facts() {
  echo "threads=$(ls /proc/"$driver_pid"/task | wc -l) rss_mib=$(awk '/VmRSS/ { printf "%.0f", $2 / 1024 }' /proc/"$driver_pid"/status)"
}

records=1
# MAX_WORKERS: the bound of the HTTP and DriverService pools instead of the built-in one.
max_workers="${MAX_WORKERS:+, MaxWorkers: $MAX_WORKERS}"
case "$mode" in
  silent) secs="${3:-5}"; waiting="${4:-2000}"; clients="${5:-64}" ;;
  reloads) secs="${3:-5}"; waiting="${4:-600}"; clients="${5:-64}" ;;
  batches) records="${3:-400}"; delay="${4:-200}" ;;
  *) echo "mode: silent, reloads or batches" >&2; exit 2 ;;
esac

"$src/scripts/services" start "$work/svc" etcd redis postgres >"$work/services.log" 2>&1 || { cat "$work/services.log" >&2; exit 1; }
source "$work/svc/env"
mark="waits$RANDOM$RANDOM"

mkdir -p "$work/fixtures"
python3 - "$work/fixtures" "$records" <<'PY'
import json, sys
d, n = sys.argv[1], int(sys.argv[2])
form = [{"type": "number", "tagValue": {"minValue": 0, "maxValue": 100, "minRaw": 0, "maxRaw": 4000}}]
tables = [{"id": "t1", "name": "t1", "device": {"driver": "simdrv", "groupId": "g1",
           "commands": [{"name": "setSpeed", "form": form}]}}]
json.dump(tables, open(f"{d}/tables.json", "w"))
json.dump({"t1": [{"id": "r1", "name": "r1"}] + [{"id": f"r{i}", "name": f"r{i}"} for i in range(2, n + 1)]},
          open(f"{d}/records.json", "w"))
json.dump([], open(f"{d}/flows.json", "w"))
json.dump({"tokenType": "Bearer", "expiresAt": 4102444800, "accessToken": "load"}, open(f"{d}/token.json", "w"))
PY

regs=()
for s in spm core flow flow-engine data-service warning report; do regs+=(--register "$s:test=$mark"); done
"$build/tools/fake-platform/fake-platform" --fixtures "$work/fixtures" --etcd "$DMS_TEST_ETCD" "${regs[@]}" \
  --ready-file "$work/ready.json" >"$work/platform.log" 2>&1 &
pids+=($!)
for _ in $(seq 300); do [ -f "$work/ready.json" ] && break; sleep 0.1; done

key="cmdwaits-signing-key-$RANDOM"
http_port="$(free_port)"; grpc_port="$(free_port)"
cat >"$work/config.yaml" <<YAML
App:
  ServerName: "$mark"
  RunMode: release
  EtcdConfig: /cmdwaits-config/$mark/
  Etcd: {Endpoints: ["$DMS_TEST_ETCD"], DialTimeout: 5}
  Log: {Level: 3, Output: stdout}
  Redis: {Addrs: ["$DMS_TEST_REDIS"]}
  JWTAuth: {SigningKey: $key, Expired: 3600, RedisPrefix: "waits:"}
  API: {Metadata: {test: "$mark"}, Type: project, ProjectId: p-token, AK: ak, SK: sk, Timeout: 30}
  Orm:
    DBType: postgres
    MaxOpenConns: 64
    MaxIdleConns: 64
    Postgres: {Host: $DMS_TEST_PG_HOST, Port: $DMS_TEST_PG_PORT, User: $DMS_TEST_PG_USER, Password: "$DMS_TEST_PG_PASSWORD", DBName: postgres, SSLMode: disable}
  Root: {UserName: root}
  Server:
    HTTP: {Host: 127.0.0.1, Port: $http_port, Timeout: 600$max_workers}
    GRPC: {Host: 127.0.0.1, Port: $grpc_port$max_workers}
Service: {Timeout: 600}
YAML
"$build/cmd/driver/driver" -c "$work/config.yaml" >"$work/driver.log" 2>&1 &
driver_pid=$!
pids+=($driver_pid)
for _ in $(seq 300); do curl -s -o /dev/null "http://127.0.0.1:$http_port/" && break; sleep 0.1; done
token() { MINT_TOKEN_KEY="$key" "$build/tools/mint-token/mint-token" sign --type project --user u1 --project "$1"; }

# One instance row "<prefix>1" in project $1 and a driver-sim for it answering by the script $3.
instance() {
  "$build/tools/cmdload/cmdload" setup --project "$1" --instances 1 --prefix "$2"
  echo "$3" >"$work/$1.json"
  "$build/tools/driver-sim/driver-sim" --addr "127.0.0.1:$grpc_port" run --project "$1" --driver-id simdrv \
    --driver-name "$1" --service-id "${2}1" --script "$work/$1.json" >"$work/sim-$1.log" 2>&1 &
  pids+=($!)
}
# Until a command in project $1 reaches its instance (any answer but "no route" or "no instance").
ready() {
  local t code
  t="$(token "$1")"
  for _ in $(seq 600); do
    code="$(curl -s -o "$work/ready-$1.txt" -w '%{http_code}' -X POST "http://127.0.0.1:$http_port/driver/driver/command" \
      -H "Authorization: Bearer $t" -H "x-request-project: $1" -H 'Content-Type: application/json' \
      -d '{"table":"t1","tableData":"r1","name":"setSpeed","params":{"speed":50},"retry":0}' --max-time "${2:-5}" || true)"
    if [ "$code" = 200 ]; then return 0; fi
    if [ "$code" = 000 ] && [ "${2:-5}" -lt 5 ]; then return 0; fi  # a mute driver: the command waits
    sleep 0.2
  done
  echo "project $1 did not come up; see $work" >&2
  return 1
}

echo "mode=$mode cores=$(nproc) load: $(uptime | sed 's/.*load average: //')"
if [ "$mode" = silent ]; then
  live="${mark}live"; mute="${mark}mute"
  "$build/tools/cmdload/cmdload" setup --project "$live" --instances 8 --prefix live-
  "$build/tools/driver-sim/driver-sim" --addr "127.0.0.1:$grpc_port" load --project "$live" --driver-id simdrv \
    --instances 8 --service-prefix live- --report-ms 60000 >"$work/sim-live.log" 2>&1 &
  pids+=($!)
  instance "$mute" mute- '{"run":{"reply":"never"}}'
  ready "$live"
  ready "$mute" 1
  tl="$(token "$live")"; tm="$(token "$mute")"
  drive() {
    for route in command list; do
      echo "$1 $("$build/tools/cmdload/cmdload" rest --http "127.0.0.1:$http_port" --token "$tl" --project "$live" \
        --tables 1 --clients "$clients" --seconds "$secs" --route "$route") route=$route $(facts)"
    done
  }
  drive alone
  "$build/tools/cmdload/cmdload" hang --http "127.0.0.1:$http_port" --token "$tm" --project "$mute" \
    --count "$waiting" --seconds 3600 >"$work/hang.log" 2>&1 &
  hang_pid=$!
  pids+=($hang_pid)
  for _ in $(seq 600); do grep -q 'hang sent=' "$work/hang.log" && break; sleep 0.1; done
  sleep 2  # the waiting commands have had their steps up to the request
  echo "waiting: $(head -1 "$work/hang.log") $(facts)"
  drive "while_${waiting}_wait"
  echo "after: $(facts)"
  sleep 35  # idle threads above a pool's base end 30 s after their last task; the commands still wait
  echo "idle_35s: $(facts)"
elif [ "$mode" = reloads ]; then
  live="${mark}live"; mute="${mark}mute"
  "$build/tools/cmdload/cmdload" setup --project "$live" --instances 8 --prefix live-
  "$build/tools/driver-sim/driver-sim" --addr "127.0.0.1:$grpc_port" load --project "$live" --driver-id simdrv \
    --instances 8 --service-prefix live- --report-ms 60000 >"$work/sim-live.log" 2>&1 &
  pids+=($!)
  # The push at connect is answered, every later one is not.
  instance "$mute" mute- '{"start":[{"code":200},{"reply":"never"}]}'
  ready "$live"
  ready "$mute"
  tl="$(token "$live")"; tm="$(token "$mute")"
  declare -A alone
  drive() {
    local route out rate p99 busy
    for route in list instances; do
      out="$("$build/tools/cmdload/cmdload" rest --http "127.0.0.1:$http_port" --token "$tl" --project "$live" \
        --tables 1 --clients "$clients" --seconds "$secs" --route "$route")"
      rate="$(echo "$out" | sed -n 's/.*commands\/s=\([0-9]*\).*/\1/p')"
      p99="$(echo "$out" | sed -n 's/.*p99_ms=\([0-9.]*\).*/\1/p')"
      busy="$(echo "$out" | sed -n 's/.*busy=\([0-9]*\).*/\1/p')"
      echo "$1 $out route=$route $(facts)"
      if [ "$1" = alone ]; then
        alone[$route]="$rate $p99"
      else
        read -r arate ap99 <<<"${alone[$route]}"
        awk -v r="$rate" -v a="$arate" -v p="$p99" -v ap="$ap99" -v b="$busy" -v route="$route" -v n="$waiting" \
          'BEGIN { printf "reload_flood route=%s reloads=%d rate=%s alone_rate=%s ratio=%.2f p99_ms=%s alone_p99_ms=%s busy=%s goal=%s\n",
                   route, n, r, a, (a > 0 ? r / a : 0), p, ap, b, (a > 0 && r / a >= 0.9 && b == 0 ? "met" : "missed") }'
      fi
    done
  }
  drive alone
  "$build/tools/cmdload/cmdload" hang --http "127.0.0.1:$http_port" --token "$tm" --project "$mute" \
    --count "$waiting" --seconds 3600 --reload g1 >"$work/hang.log" 2>&1 &
  hang_pid=$!
  pids+=($hang_pid)
  for _ in $(seq 600); do grep -q 'hang sent=' "$work/hang.log" && break; sleep 0.1; done
  sleep 2  # the reloads have reached their wait
  echo "waiting: $(head -1 "$work/hang.log") $(facts)"
  drive "while_${waiting}_reloads"
  echo "after: $(facts)"
else
  a="${mark}a"; b="${mark}b"
  instance "$a" pa- "{\"run\":{\"code\":200,\"result\":1,\"delayMs\":$delay}}"
  instance "$b" pb- "{\"run\":{\"code\":200,\"result\":1,\"delayMs\":$delay}}"
  ready "$a"; ready "$b"
  ta="$(token "$a")"; tb="$(token "$b")"
  run() { "$build/tools/cmdload/cmdload" batches --http "127.0.0.1:$http_port" --records "$records" "$@" | tail -1; }
  echo "A alone: $(run --token-a "$ta" --project-a "$a") $(facts)"
  echo "B alone: $(run --token-a "$tb" --project-a "$b") $(facts)"
  echo "A then B: $(run --token-a "$ta" --project-a "$a" --token-b "$tb" --project-b "$b" --delay-ms 200) $(facts)"
fi
