#!/usr/bin/env bash
# Waits for drivers that answer late or never, beside traffic that must not notice them: its own PostgreSQL, Redis
# and etcd (scripts/services), fake-platform, the driver binary, and driver-sim instances in two projects.
# Usage: [MAX_WORKERS=N] tools/cmdload/waits.sh BUILD_DIR silent [SECONDS] [WAITING] [CLIENTS]
#        [MAX_WORKERS=N] tools/cmdload/waits.sh BUILD_DIR reloads [SECONDS] [WAITING] [CLIENTS]
#        tools/cmdload/waits.sh BUILD_DIR batches [RECORDS] [DELAY_MS]
#        tools/cmdload/waits.sh BUILD_DIR fair [SECONDS] [BURST] [CLIENTS]
#        tools/cmdload/waits.sh BUILD_DIR events [SECONDS] [EVENTS] [INFLIGHT]
#        tools/cmdload/waits.sh BUILD_DIR attack KIND [ATTACK_SECONDS]
# silent: project "live" has instances that answer at once; project "mute" one that never answers. Its REST
# command and list routes are driven for SECONDS each, first alone, then while WAITING commands (2000) wait on the
# mute instance; the binary's threads and RSS are printed beside each phase.
# reloads: the same, but WAITING (600) reloads of the mute project's group wait, the first for the push its
# instance never answers and the others for their turn; project "live" drives its list and instance routes, and a
# line per route gives the rate and p99 during the flood beside those without it, and the 503s seen.
# fair: project B runs CLIENTS (4) REST clients on its responsive instance for SECONDS (12), first alone, then while
# project A sends BURST (2000) commands at once to its silent instance, half over REST and half by ChangeCommand,
# two seconds in, whose callers all leave at once four seconds later. A line per second gives B's rate and p99
# beside the same second alone, then B's rate and p99 over the burst's seconds against alone (goal: on 8 cores or
# more a rate of >= 0.8 of alone and a p99 under 3x alone's, on fewer a rate of >= 0.5), the binary's most threads,
# its CPU seconds, the busy answers A got and the platform calls each phase made. VIA=rest or VIA=rpc sends the
# whole burst one way.
# events: project B runs CLIENTS (4) REST clients on its responsive instance for SECONDS (12), first alone, then
# while, from two seconds in, the host that holds project A's instance sends EVENTS (20000) Event calls, INFLIGHT
# (500) at once. A line per second as for fair, then B's rate and p99 over the flood's whole seconds against alone,
# the binary's most threads, the events answered OK, RESOURCE_EXHAUSTED and otherwise, and the events stored in A's
# database (every OK one must be). Then B's own Event calls from the same host (1000, 4 at once), alone and during a
# second flood of A's: their rate during over alone (goal >= 0.8). Last, the baseline of both: the same I/O done
# directly by 4 clients (cmdload raw, first a command's, then an event's), alone and during a third flood, whose
# ratio is as much as the machine and the stand-ins leave B whatever the binary does.
# CMDLOAD_DRIVER=PATH runs that binary in place of the build's, to compare two builds.
# SAMPLES=1 (fair, events) also prints, per half second of the second phase, the binary's CPU seconds per thread
# name, its threads per name, those running, and the machine's idle share.
# attack: project B runs 4 REST clients on its responsive instance while, from two seconds in and for ATTACK_SECONDS
# (6), one unauthenticated client attacks the gRPC port (tools/portattack KIND: reset, streams, headers, reflection or
# fds), then for 15 s more. It prints B's rate and p99 before, during and after the attack (after: its last 10 s), the
# binary's RSS and threads before, at their most during, and 15 s after, whether the port takes a new connection
# afterwards (ten Event calls on a new channel), and the goal: during >= 0.5 and after >= 0.9 of before, RSS within
# 150 MiB of before.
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
  local rc=$?
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  "$src/scripts/services" stop "$work/svc" >/dev/null 2>&1 || true
  # A run that failed keeps its logs (a database and logs, a few hundred MiB); one that ended well leaves nothing.
  if [ "$rc" = 0 ] && [ "${1:-}" != keep ]; then rm -rf "$work"; else echo "logs kept in $work" >&2; fi
}
trap cleanup EXIT
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
# Threads and resident MiB of the binary.
facts() {
  echo "threads=$(ls /proc/"$driver_pid"/task | wc -l) rss_mib=$(awk '/VmRSS/ { printf "%.0f", $2 / 1024 }' /proc/"$driver_pid"/status)"
}

records=1
# MAX_WORKERS: the bound of the HTTP and DriverService pools instead of the built-in one, WORKERS their start;
# COMMAND_SHARE: the command road's places (all projects') instead of the built-in ones; DRIVER_CALL_SHARE: the
# driver calls' places.
max_workers="${MAX_WORKERS:+, MaxWorkers: $MAX_WORKERS}${WORKERS:+, Workers: $WORKERS}"
case "$mode" in
  silent) secs="${3:-5}"; waiting="${4:-2000}"; clients="${5:-64}" ;;
  reloads) secs="${3:-5}"; waiting="${4:-600}"; clients="${5:-64}" ;;
  batches) records="${3:-400}"; delay="${4:-200}" ;;
  fair) secs="${3:-12}"; waiting="${4:-2000}"; clients="${5:-4}" ;;
  events) secs="${3:-12}"; waiting="${4:-20000}"; inflight="${5:-500}"; clients=4 ;;
  attack) kind="${3:?reset, streams, headers, reflection or fds}"; attack_s="${4:-6}"; clients=4
    secs=$((2 + attack_s + 15)) ;;
  *) echo "mode: silent, reloads, batches, fair, events or attack" >&2; exit 2 ;;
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
core="$(python3 -c 'import json,sys; r=json.load(open(sys.argv[1])); print([i["endpoint"] for i in r["instances"] if i["name"]=="core"][0][7:])' "$work/ready.json")"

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
Service: {Timeout: 600${COMMAND_SHARE:+, CommandShare: $COMMAND_SHARE}${DRIVER_CALL_SHARE:+, DriverCallShare: $DRIVER_CALL_SHARE}}
YAML
"${CMDLOAD_DRIVER:-$build/cmd/driver/driver}" -c "$work/config.yaml" >"$work/driver.log" 2>&1 &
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
# The binary's CPU seconds so far (user + system).
cpu() { awk -v hz="$(getconf CLK_TCK)" '{ printf "%.2f", ($14 + $15) / hz }' /proc/"$driver_pid"/stat; }
admin="$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["admin"])' "$work/ready.json")"
# The binary's CPU seconds per thread name so far, one "name seconds" line each.
cpu_by_name() {
  python3 - "$driver_pid" "$(getconf CLK_TCK)" <<'PY'
import collections, os, sys
pid, hz = sys.argv[1], int(sys.argv[2])
n = collections.Counter()
for t in os.listdir(f"/proc/{pid}/task"):
    try:
        stat = open(f"/proc/{pid}/task/{t}/stat").read()
    except OSError:
        continue
    name = stat[stat.index("(") + 1:stat.rindex(")")]
    f = stat[stat.rindex(")") + 2:].split()
    n[name] += (int(f[11]) + int(f[12])) / hz
for k, v in n.items():
    print(k.replace(" ", "_"), "%.2f" % v)
PY
}
# Per half second for $2 seconds from now, into $3: the binary's CPU per thread name, its threads and running threads per
# name, and the machine's idle share.
samples() {
  python3 - "$driver_pid" "$2" "$3" "$(date +%s.%N)" <<'PY'
import collections, os, sys, time
pid, secs, out, t0 = sys.argv[1], float(sys.argv[2]), sys.argv[3], float(sys.argv[4])
hz = os.sysconf("SC_CLK_TCK")
def idle():
    f = [int(x) for x in open("/proc/stat").readline().split()[1:]]
    return f[3] + f[4], sum(f)
def snap():
    cpu, run, cnt = collections.Counter(), collections.Counter(), collections.Counter()
    for t in os.listdir(f"/proc/{pid}/task"):
        try:
            st = open(f"/proc/{pid}/task/{t}/stat").read()
        except OSError:
            continue
        name = st[st.index("(") + 1:st.rindex(")")].replace(" ", "_")
        f = st[st.rindex(")") + 2:].split()
        cpu[name] += (int(f[11]) + int(f[12])) / hz
        cnt[name] += 1
        run[name] += f[0] == "R"
    return cpu, run, cnt
prev, _, _ = snap()
pi = idle()
with open(out, "w") as o:
    while time.time() - t0 < secs:
        time.sleep(0.5)
        try:
            cur, run, cnt = snap()
        except OSError:
            break
        ci = idle()
        d = sorted(((k, v - prev.get(k, 0)) for k, v in cur.items()), key=lambda x: -x[1])
        prev = cur
        share = (ci[0] - pi[0]) / max(1, ci[1] - pi[1])
        pi = ci
        o.write("t=%.1f idle=%.2f cpu=%.2f %s | threads %s | running %s\n" % (
            time.time() - t0, share, sum(v for _, v in d), " ".join("%s=%.2f" % kv for kv in d[:6] if kv[1] > 0),
            " ".join("%s=%d" % kv for kv in cnt.most_common(6)),
            " ".join("%s=%d" % kv for kv in run.items() if kv[1] > 0)))
        o.flush()
PY
}
# The CPU seconds per thread name between two cpu_by_name outputs, largest first.
cpu_between() {
  python3 - "$1" "$2" <<'PY'
import sys
a = dict(l.split() for l in open(sys.argv[1]) if l.strip())
b = dict(l.split() for l in open(sys.argv[2]) if l.strip())
d = {k: float(v) - float(a.get(k, 0)) for k, v in b.items()}
print(" ".join("%s=%.2f" % (k, v) for k, v in sorted(d.items(), key=lambda x: -x[1]) if v >= 0.05))
PY
}
# The platform calls since the last look, per method, on one line; the journal is emptied.
platform_calls() {
  curl -s "http://$admin/journal" | python3 -c '
import collections, json, sys
n = collections.Counter(json.loads(l).get("method", "?") for l in sys.stdin if l.strip())
print("platform_calls=%d %s" % (sum(n.values()), " ".join("%s=%d" % (m.rsplit("/", 1)[-1], c) for m, c in sorted(n.items()))))'
  curl -s -X DELETE "http://$admin/journal" >/dev/null
}
if [ "$mode" = attack ]; then
  b="${mark}b"
  instance "$b" fb- '{"run":{"code":200,"result":1}}'
  ready "$b"
  tb="$(token "$b")"
  rss() { awk '/VmRSS/ { printf "%.0f", $2 / 1024 }' /proc/"$driver_pid"/status; }
  threads() { ls /proc/"$driver_pid"/task | wc -l; }
  rss0="$(rss)"; threads0="$(threads)"
  "$build/tools/cmdload/cmdload" rest --http "127.0.0.1:$http_port" --token "$tb" --project "$b" --tables 1 \
    --clients "$clients" --seconds "$secs" --per-second >"$work/b-attack.txt" &
  bpid=$!
  sleep 2
  "$build/tools/portattack/portattack" "$kind" --addr "127.0.0.1:$grpc_port" --seconds "$attack_s" >"$work/attack.log" 2>&1 &
  apid=$!
  most_rss=0; most_threads=0
  while kill -0 "$apid" 2>/dev/null; do
    r="$(rss)"; t="$(threads)"
    [ "$r" -gt "$most_rss" ] && most_rss="$r"; [ "$t" -gt "$most_threads" ] && most_threads="$t"
    sleep 0.2
  done
  sleep 15
  rss15="$(rss)"; threads15="$(threads)"
  wait "$bpid"
  probe="$("$build/tools/cmdload/cmdload" events --grpc "127.0.0.1:$grpc_port" --project "$b" --count 10 --inflight 1 2>&1 | tail -1)"
  echo "attack $kind: $(tr '\n' ' ' <"$work/attack.log")"
  grep '^second=' "$work/b-attack.txt" | awk -v a="$attack_s" -v n="$secs" -v kind="$kind" \
    -v rss0="$rss0" -v most_rss="$most_rss" -v rss15="$rss15" -v t0="$threads0" -v tm="$most_threads" -v t15="$threads15" '
    { split($2, r, "="); split($3, p, "="); s = NR - 1
      if (s < 2) { bn++; br += r[2]; if (p[2] > bp) bp = p[2] }
      else if (s < 2 + a) { dn++; dr += r[2]; if (p[2] > dp) dp = p[2] }
      else if (s >= n - 10) { an++; ar += r[2]; if (p[2] > ap) ap = p[2] } }
    END { b = br / bn; d = dr / dn; f = ar / an
      printf "attack %s B: before rate=%.0f/s p99_ms=%s during rate=%.0f/s p99_ms=%s ratio=%.2f after rate=%.0f/s p99_ms=%s ratio=%.2f\n", kind, b, bp, d, dp, d / b, f, ap, f / b
      printf "attack %s binary: rss_mib before=%d most=%d after_15s=%d threads before=%d most=%d after_15s=%d\n", kind, rss0, most_rss, rss15, t0, tm, t15
      printf "attack %s goal=%s\n", kind, (d / b >= 0.5 && f / b >= 0.9 && rss15 - rss0 <= 150 ? "met" : "missed") }'
  echo "attack $kind: a new connection afterwards: $probe"
  echo "after: $(facts) load: $(uptime | sed 's/.*load average: //')"
elif [ "$mode" = fair ] || [ "$mode" = events ]; then
  a="${mark}a"; b="${mark}b"
  if [ "$mode" = fair ]; then
    instance "$a" fa- '{"run":{"reply":"never"}}'
  else
    instance "$a" fa- '{"run":{"code":200,"result":1}}'
  fi
  instance "$b" fb- '{"run":{"code":200,"result":1}}'
  ready "$b"
  if [ "$mode" = fair ]; then ready "$a" 1; else ready "$a"; fi
  ta="$(token "$a")"; tb="$(token "$b")"
  # The most threads the binary had while $1 runs.
  most_threads() {
    local most=0 n
    while kill -0 "$1" 2>/dev/null; do
      n="$(ls /proc/"$driver_pid"/task | wc -l)"; [ "$n" -gt "$most" ] && most="$n"
      sleep 0.2
    done
    echo "$most"
  }
  drive_b() {
    "$build/tools/cmdload/cmdload" rest --http "127.0.0.1:$http_port" --token "$tb" --project "$b" --tables 1 \
      --clients "$clients" --seconds "$secs" --per-second >"$work/b-$1.txt" &
    local pid=$!
    date +%s.%N >"$work/b-start.txt"
    if [ "$1" = flood ]; then
      sleep 2
      date +%s.%N >"$work/flood-start.txt"
      ( "$build/tools/cmdload/cmdload" events --grpc "127.0.0.1:$grpc_port" --project "$a" --count "$waiting" \
          --inflight "$inflight" >"$work/events.log" 2>&1; date +%s.%N >"$work/flood-end.txt" ) &
      pids+=($!)
    fi
    if [ "$1" = burst ]; then
      sleep 2
      # VIA: rest, rpc or both (half each) carry A's burst.
      local nrest=$((waiting / 2)) nrpc=$((waiting - waiting / 2))
      case "${VIA:-both}" in rest) nrest=$waiting; nrpc=0 ;; rpc) nrest=0; nrpc=$waiting ;; esac
      : >"$work/hang-rest.log"; : >"$work/hang-rpc.log"
      if [ "$nrest" -gt 0 ]; then
        "$build/tools/cmdload/cmdload" hang --http "127.0.0.1:$http_port" --token "$ta" --project "$a" \
          --count "$nrest" --seconds 4 >"$work/hang-rest.log" 2>&1 &
        pids+=($!)
      fi
      if [ "$nrpc" -gt 0 ]; then
        "$build/tools/cmdload/cmdload" hang --grpc "127.0.0.1:$grpc_port" --token "$ta" --project "$a" \
          --count "$nrpc" --seconds 4 >"$work/hang-rpc.log" 2>&1 &
        pids+=($!)
      fi
    fi
    most_threads "$pid" >"$work/threads-$1.txt"
    wait "$pid"
  }
  platform_calls >/dev/null
  cpu_by_name >"$work/cpu0.txt"
  c0="$(cpu)"; drive_b alone; c1="$(cpu)"
  cpu_by_name >"$work/cpu1.txt"
  echo "alone: $(tail -1 "$work/b-alone.txt") most_threads=$(cat "$work/threads-alone.txt") cpu_s=$(awk -v a="$c0" -v b="$c1" 'BEGIN { printf "%.2f", b - a }') $(platform_calls)"
  phase=burst; [ "$mode" = events ] && phase=flood
  if [ -n "${SAMPLES:-}" ]; then samples "$driver_pid" "$secs" "$work/samples.txt" & pids+=($!); fi
  c0="$(cpu)"; drive_b $phase; c1="$(cpu)"
  cpu_by_name >"$work/cpu2.txt"
  sleep 1
  echo "$phase: $(tail -1 "$work/b-$phase.txt") most_threads=$(cat "$work/threads-$phase.txt") cpu_s=$(awk -v a="$c0" -v b="$c1" 'BEGIN { printf "%.2f", b - a }') $(platform_calls)"
  echo "cpu_s by thread, alone: $(cpu_between "$work/cpu0.txt" "$work/cpu1.txt")"
  echo "cpu_s by thread, $phase: $(cpu_between "$work/cpu1.txt" "$work/cpu2.txt")"
  [ -n "${SAMPLES:-}" ] && sed 's/^/sample /' "$work/samples.txt"
  first=2; last=8
  if [ "$mode" = fair ]; then
    echo "A over REST: $(tr '\n' ' ' <"$work/hang-rest.log")"
    echo "A over ChangeCommand: $(tr '\n' ' ' <"$work/hang-rpc.log")"
  else
    for _ in $(seq 600); do [ -f "$work/flood-end.txt" ] && break; sleep 0.1; done
    stored="$(PGPASSWORD="$DMS_TEST_PG_PASSWORD" psql -h "$DMS_TEST_PG_HOST" -p "$DMS_TEST_PG_PORT" -U "$DMS_TEST_PG_USER" \
      -d postgres -tAc "SELECT count(*) FROM \"$a\".driver_event" 2>&1 || true)"
    ok="$(sed -n 's/.*ok=\([0-9]*\).*/\1/p' "$work/events.log")"
    echo "A's flood: $(tr '\n' ' ' <"$work/events.log")stored=$stored every_ok_stored=$([ "${ok:-x}" = "$stored" ] && echo yes || echo no)"
    # The seconds of B's run that the flood covered whole (it began two seconds in).
    last="$(awk -v s="$(cat "$work/b-start.txt")" -v e="$(cat "$work/flood-end.txt")" -v n="$secs" \
      'BEGIN { l = int(e - s) - 1; if (l >= n) l = n - 1; if (l < 2) l = 2; print l }')"
  fi
  # Per second side by side; A's burst or flood runs from second 2 (a burst's callers leave at second 6).
  paste -d' ' <(grep '^second=' "$work/b-alone.txt") <(grep '^second=' "$work/b-$phase.txt") | awk -v first="$first" \
    -v last="$last" -v phase="$phase" -v mode="$mode" -v cores="$(nproc)" '
    { split($2, ar, "="); split($3, ap, "="); split($5, br, "="); split($6, bp, "=")
      printf "second=%s alone_rate=%s alone_p99_ms=%s %s_rate=%s %s_p99_ms=%s ratio=%.2f\n", substr($1, 8), ar[2], ap[2], phase, br[2], phase, bp[2], (ar[2] > 0 ? br[2] / ar[2] : 0)
      if (NR > first && NR <= last + 1) { n++; a += ar[2]; r += br[2]; if (ap[2] > amax) amax = ap[2]; if (bp[2] > bmax) bmax = bp[2] } }
    END { printf "%s seconds_%d_to_%d: rate=%.0f/s alone_rate=%.0f/s ratio=%.2f worst_p99_ms=%s alone_worst_p99_ms=%s p99_ratio=%.2f goal=%s\n", mode, first, last, r / n, a / n, (a > 0 ? r / a : 0), bmax, amax, (amax > 0 ? bmax / amax : 0), (a > 0 && (cores >= 8 ? r / a >= 0.8 && bmax < 3 * amax : r / a >= 0.5) ? "met" : "missed") }'
  if [ "$mode" = events ]; then
    # B's own driver calls from the host of A's instance: 1000 Event calls, 4 at once, alone and then one second
    # into a second flood of A's (twice the count, as many in flight), which must still run when B's end.
    b_events() {
      "$build/tools/cmdload/cmdload" events --grpc "127.0.0.1:$grpc_port" --project "$b" --count 1000 --inflight 4 \
        2>&1 | tail -1 | sed -n 's/.*events\/s=\([0-9]*\).*/\1/p'
    }
    b_alone="$(b_events)"
    rm -f "$work/flood-end.txt"
    ( "$build/tools/cmdload/cmdload" events --grpc "127.0.0.1:$grpc_port" --project "$a" --count $((2 * waiting)) \
        --inflight "$inflight" >"$work/events2.log" 2>&1; date +%s.%N >"$work/flood-end.txt" ) &
    pids+=($!)
    sleep 1
    b_during="$(b_events)"
    within="$([ -f "$work/flood-end.txt" ] && echo no || echo yes)"
    for _ in $(seq 600); do [ -f "$work/flood-end.txt" ] && break; sleep 0.1; done
    awk -v a="${b_alone:-0}" -v d="${b_during:-0}" -v w="$within" 'BEGIN {
      printf "B driver calls from A'"'"'s host: alone events/s=%d during_flood events/s=%d ratio=%.2f within_flood=%s goal=%s\n", a, d, (a > 0 ? d / a : 0), w, (a > 0 && d / a >= 0.8 && w == "yes" ? "met" : "missed") }'
    # What the machine leaves B: B's I/O without the binary, 4 clients, alone and one second into a third flood.
    direct() {
      "$build/tools/cmdload/cmdload" raw --platform "$core" --project "$b" --clients 4 --seconds 3 --db-conns 4 \
        --mix "$1" 2>&1 | sed -n 's/.*commands\/s=\([0-9]*\).*/\1/p'
    }
    cmd_alone="$(direct command)"; ev_alone="$(direct event)"
    rm -f "$work/flood-end.txt"
    ( "$build/tools/cmdload/cmdload" events --grpc "127.0.0.1:$grpc_port" --project "$a" --count $((3 * waiting)) \
        --inflight "$inflight" >"$work/events3.log" 2>&1; date +%s.%N >"$work/flood-end.txt" ) &
    pids+=($!)
    sleep 1
    cmd_during="$(direct command)"; ev_during="$(direct event)"
    within="$([ -f "$work/flood-end.txt" ] && echo no || echo yes)"
    for _ in $(seq 900); do [ -f "$work/flood-end.txt" ] && break; sleep 0.1; done
    awk -v ca="${cmd_alone:-0}" -v cd="${cmd_during:-0}" -v ea="${ev_alone:-0}" -v ed="${ev_during:-0}" -v w="$within" 'BEGIN {
      printf "B'"'"'s I/O done directly: commands alone/s=%d during_flood/s=%d ratio=%.2f events alone/s=%d during_flood/s=%d ratio=%.2f within_flood=%s\n", ca, cd, (ca > 0 ? cd / ca : 0), ea, ed, (ea > 0 ? ed / ea : 0), w }'
  fi
  echo "after: $(facts) load: $(uptime | sed 's/.*load average: //')"
elif [ "$mode" = silent ]; then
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
