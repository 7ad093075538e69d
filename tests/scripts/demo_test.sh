#!/usr/bin/env bash
# The newcomer's first run: `scripts/run --demo` on the binaries already built (with the API viewer on, as README.md
# says), then the curl lines of README.md's walk-through, as written there. The command must reach a driver-sim
# instance and answer with the driver's result, the record query must show the command's record, the record, the
# instance and the instances' states must read back, and the viewer must open. Ctrl-C (an interrupt to the whole
# process group, as a terminal sends it) stops the service before its servers. Everything started is stopped, also
# on failure.
#
#   tests/scripts/demo_test.sh BUILD_DIR
set -euo pipefail
here="$(cd "$(dirname "$0")/../.." && pwd)"
build="$(cd "${1:?usage: demo_test.sh BUILD_DIR}" && pwd)"
guard=90  # seconds, only against hangs
# python3 as PATH names it may be a version manager's shim, which takes a second or more per start on a busy
# machine: resolved once to the interpreter itself, whose folder the scripts started here find first.
python="$(python3 -c 'import sys; print(sys.executable)')"
PATH="$(dirname "$python"):$PATH"

work="$(mktemp -d "${TMPDIR:-/tmp}/dms-demo-test.XXXXXX")"
chmod 755 "$work"  # the database server runs as its own user
run_pid=""
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
running() {  # a zombie is not running, but keeps its pid (and so its group id) until it is reaped
  local state
  state="$(ps -o stat= -p "$1" 2>/dev/null)" || return 1
  [[ $state != Z* ]]
}
stop() {
  local status=$?
  if [[ -n $run_pid ]]; then
    kill -INT -- "-$run_pid" 2>/dev/null || true
    for _ in $(seq 300); do running "$run_pid" || break; sleep 0.1; done
    # Ctrl-C is the demo's stop: its exit code is the service's, 0 after a clean stop, as README.md says.
    local run_rc=0
    if running "$run_pid"; then
      run_rc="still running"
    else
      wait "$run_pid" || run_rc=$?
    fi
    if [[ $status == 0 && $run_rc != 0 ]]; then
      echo "FAIL: scripts/run --demo exited with $run_rc after Ctrl-C, not 0" >&2
      status=1
    fi
    # The service stopped while its servers were still there: its stop logged no connection error.
    local stop_errors
    stop_errors="$(sed -n '/接收到信号/,$p' "$work/run-demo/driver.log" 2>/dev/null |
      grep -E 'level=(error|warning)' | grep -iE 'etcd|redis|connect|refused|unavailable|reset|EOF' || true)"
    if [[ $status == 0 && -n $stop_errors ]]; then
      echo "FAIL: the service's stop logged errors:"$'\n'"$stop_errors" >&2
      status=1
    elif [[ $status == 0 ]] && ! grep -q '服务退出' "$work/run-demo/driver.log"; then
      echo "FAIL: the service did not log its exit" >&2
      status=1
    fi
    # Its stop must leave nothing behind: no process of its group, no server of its own.
    local left
    left="$(ps -e -o pid=,pgid=,stat= | awk -v g="$run_pid" '$2 == g && $1 != g && $3 !~ /^Z/ {printf "%s ", $1}')"
    if [[ $status == 0 && ( -n $left || -f $work/run-services/pids ) ]]; then
      echo "FAIL: scripts/run left running: processes [$left], servers: $(cat "$work/run-services/pids" 2>/dev/null)" >&2
      status=1
    fi
    # A sanitizer report of the service or a stand-in (their standard error goes to these logs) fails the run.
    local reports
    reports="$(grep -lE 'ERROR: (Address|Leak)Sanitizer|runtime error:|WARNING: ThreadSanitizer' \
      "$work"/run-demo/*.log 2>/dev/null || true)"
    if [[ -n $reports ]]; then
      for f in $reports; do echo "FAIL: sanitizer report in $f:" >&2; cat "$f" >&2; done
      status=1
    fi
    # Whatever is left of its process group (it was started as the leader of one), before the reap frees the id.
    kill -KILL -- "-$run_pid" 2>/dev/null || true
    wait "$run_pid" 2>/dev/null || true
  fi
  "$here/scripts/services" stop "$work/run-services" >/dev/null 2>&1 || true
  if [[ $status != 0 ]]; then
    echo "--- scripts/run output (files kept in $work)" >&2
    cat "$work/out.log" >&2 || true
    for f in "$work"/run-demo/*.log; do
      [[ -f $f ]] && { echo "--- $f (end)" >&2; tail -20 "$f" >&2; }
    done
  else
    rm -rf "$work"
  fi
  exit "$status"
}
trap stop EXIT

# Two free loopback ports, held together while they are picked so they differ. They come from below the range
# the kernel hands out for port 0 and outgoing connections: the other tests' servers and clients take ports from
# that range all the time, and one could take a port between its pick here and the service's start.
read -r http_port grpc_port < <("$python" -c '
import random, socket
low = int(open("/proc/sys/net/ipv4/ip_local_port_range").read().split()[0])
socks = []
while len(socks) < 2:
    s = socket.socket()
    try:
        s.bind(("127.0.0.1", random.randint(10000, low - 1) if low > 10001 else 0))
        socks.append(s)
    except OSError:
        s.close()
print(*(s.getsockname()[1] for s in socks))')

# Its own process group, so that nothing of it can outlive the test; interrupts not ignored, as a terminal starts it
# (a background job of this script would ignore them).
BUILD_DIR="$build" DMS_RUN_DIR="$work" DEMO_HTTP_PORT="$http_port" DEMO_GRPC_PORT="$grpc_port" \
  "$python" -c 'import os, signal, sys; signal.signal(signal.SIGINT, signal.SIG_DFL); os.execvp(sys.argv[1], sys.argv[1:])' \
  setsid env App.Swagger=true "$here/scripts/run" --demo --no-build >"$work/out.log" 2>&1 &
run_pid=$!

end=$((SECONDS + guard))
until grep -q "^Ctrl-C stops" "$work/out.log"; do
  running "$run_pid" || fail "scripts/run --demo ended before printing its lines"
  ((SECONDS < end)) || fail "scripts/run --demo printed no lines within ${guard}s"
  sleep 0.2
done
TOKEN="$(sed -n "s/^  export TOKEN='\(.*\)'$/\1/p" "$work/out.log")"
[[ -n $TOKEN ]] || fail "no token printed"
export TOKEN

# The commands of a walk-through: continuation lines joined, comments and `export` lines dropped, blanks squeezed.
commands() {
  "$python" -c '
import re, sys
text = sys.stdin.read().replace("\\\n", " ")
for line in text.splitlines():
    line = line.strip()
    if line.startswith("curl "):
        print(re.sub(r"\s+", " ", line))
'
}
# The section's code blocks: the commands to start, the lines scripts/run prints, the lines that read back.
readme_block() {
  awk -v want="$1" '/^## A first run/ {in_section = 1; next}
                    in_section && /^## / {exit}
                    in_section && /^```/ {in_block = !in_block; if (in_block) n++; next}
                    in_block && n == want {print}' "$here/README.md"
}
mapfile -t readme < <(readme_block 2 | commands | sed "s|127\.0\.0\.1:8080|127.0.0.1:$http_port|g")
mapfile -t readback < <(readme_block 3 | commands | sed "s|127\.0\.0\.1:8080|127.0.0.1:$http_port|g")
((${#readback[@]} == 3)) || fail "README.md's read-back block has ${#readback[@]} curl lines, not 3"
mapfile -t printed < <(commands <"$work/out.log")
((${#readme[@]} == 3)) || fail "README.md's walk-through has ${#readme[@]} curl lines, not 3"
[[ "${readme[*]}" == "${printed[*]}" ]] ||
  fail "README.md's curl lines differ from those scripts/run prints:"$'\n'"$(printf '%s\n' "${readme[@]}" "" "${printed[@]}")"

answer() {  # answer <path part> [lines...]: runs the README's line whose URL holds it
  local line part="$1"
  shift
  (($# > 0)) || set -- "${readme[@]}"
  for line in "$@"; do
    if [[ $line == *"$part"* ]]; then
      bash -c "$line" || fail "curl failed: $line"
      return
    fi
  done
  fail "no README line for $part"
}
command_answer="$(answer /driver/driver/command)"
reload_answer="$(answer /change/config)"
records_answer="$(answer /driver/instruct)"

# The read-back lines, with the id of the record just listed.
ID="$("$python" -c 'import json, sys; print(json.loads(sys.argv[1])[0]["id"])' "$records_answer" 2>/dev/null)" ||
  fail "no record id in: $records_answer"
export ID
record_answer="$(answer '/driver/instruct/$ID' "${readback[@]}")"
instance_answer="$(answer /driverInstance/sim-1 "${readback[@]}")"
states_answer="$(answer "/driverInstance -H" "${readback[@]}")"
viewer="$(curl -s -m 30 -o /dev/null -w '%{http_code}' "http://127.0.0.1:$http_port/driver/swagger/index.html")"
[[ $viewer == 200 ]] || fail "the API viewer answers $viewer"

"$python" - "$work/run-demo" "$command_answer" "$reload_answer" "$records_answer" "$record_answer" \
  "$instance_answer" "$states_answer" <<'PY' || exit 1
import glob, json, sys

run_dir, command, reload, records, record, instance, states = sys.argv[1:8]
def check(ok, what):
    if not ok:
        sys.exit("FAIL: " + what)

# The run request as a driver-sim instance received it, and the reply it sent.
requests, replies = [], {}
for f in glob.glob(run_dir + "/sim-*.jsonl"):
    for line in open(f):
        e = json.loads(line)
        if e.get("stream") != "run":
            continue
        if e["event"] == "request":
            requests.append(e)
        elif e["event"] == "reply":
            replies[e["request"]] = json.loads(e["message"])
check(len(requests) == 1, "the drivers got %d run requests, not 1" % len(requests))
req = requests[0]
check((req["tableId"], req["id"]) == ("t1", "r1"), "run request for %s/%s" % (req["tableId"], req["id"]))
check(json.loads(req["command"]).get("params") == {"speed": 1.5}, "run request's command: " + req["command"])
check(req["request"] in replies, "the driver did not reply")

got = json.loads(command)
check(got == replies[req["request"]]["result"], "command answer %s is not the driver's result" % command)
check(got["serialNo"] == req["serialNo"], "command answer's serial number")

check(json.loads(reload) == {"status": "OK"}, "reload answer: " + reload)

rows = json.loads(records)
check(isinstance(rows, list) and len(rows) == 1, "record query: " + records)
row = rows[0]
check(row.get("table", {}).get("id") == "t1", "record's table: " + records)
check([d.get("id") for d in row.get("tableData", [])] == ["r1"], "record's tableData: " + records)
check(row.get("command", {}).get("name") == "start", "record's command: " + records)
check(row.get("user", {}).get("id") == "u1", "record's user: " + records)
logs = row.get("logs", [])
check([(l["serialNo"], l["status"]) for l in logs] == [(req["serialNo"], "成功")], "record's logs: " + records)

# The record read back by its id, the instance by its id, and the states the operation backend gave.
one = json.loads(record)
check(isinstance(one, dict) and one.get("id") == row["id"], "record read back: " + record)
check(one.get("user", {}).get("id") == "u1" and one.get("table", {}).get("id") == "t1", "record read back: " + record)
inst = json.loads(instance)
check(isinstance(inst, dict) and inst.get("id") == "sim-1" and inst.get("groupId") == "g1", "instance: " + instance)
listed = json.loads(states)
check(isinstance(listed, list) and sorted(i.get("id") for i in listed) == ["sim-1", "sim-2"], "states: " + states)
check(all(isinstance(i.get("state"), str) and i["state"] for i in listed), "states: " + states)
calls = [json.loads(l) for l in open(run_dir + "/backend.journal")]
check(any(c["path"] == "/api/backend/service" and c["signatureValid"] for c in calls),
      "no signed state call reached the backend: %s" % calls)
PY
echo "demo walk-through: command, reload, record query, read-back, states and viewer passed"
