#!/usr/bin/env bash
# The newcomer's first run: `scripts/run --demo` on the binaries already built, then the curl lines of README.md's
# walk-through, as written there. The command must reach a driver-sim instance and answer with the driver's
# result, and the record query must show the command's record. Everything started is stopped, also on failure.
#
#   tests/scripts/demo_test.sh BUILD_DIR
set -euo pipefail
here="$(cd "$(dirname "$0")/../.." && pwd)"
build="$(cd "${1:?usage: demo_test.sh BUILD_DIR}" && pwd)"
guard=90  # seconds, only against hangs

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
    kill -TERM "$run_pid" 2>/dev/null || true
    for _ in $(seq 300); do running "$run_pid" || break; sleep 0.1; done
    # Its stop must leave nothing behind: no process of its group, no server of its own.
    local left
    left="$(ps -e -o pid=,pgid=,stat= | awk -v g="$run_pid" '$2 == g && $1 != g && $3 !~ /^Z/ {printf "%s ", $1}')"
    if [[ $status == 0 && ( -n $left || -f $work/run-services/pids ) ]]; then
      echo "FAIL: scripts/run left running: processes [$left], servers: $(cat "$work/run-services/pids" 2>/dev/null)" >&2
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

# Two free loopback ports, held together while they are picked so they differ.
read -r http_port grpc_port < <(python3 -c '
import socket
socks = [socket.socket() for _ in range(2)]
for s in socks: s.bind(("127.0.0.1", 0))
print(*(s.getsockname()[1] for s in socks))')

# Its own process group, so that nothing of it can outlive the test.
BUILD_DIR="$build" DMS_RUN_DIR="$work" DEMO_HTTP_PORT="$http_port" DEMO_GRPC_PORT="$grpc_port" \
  setsid "$here/scripts/run" --demo --no-build >"$work/out.log" 2>&1 &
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
  python3 -c '
import re, sys
text = sys.stdin.read().replace("\\\n", " ")
for line in text.splitlines():
    line = line.strip()
    if line.startswith("curl "):
        print(re.sub(r"\s+", " ", line))
'
}
readme_block="$(awk '/^### A first run with drivers/ {in_section = 1; next}
                     in_section && /^```/ {if (in_block) exit; in_block = 1; next}
                     in_block {print}' "$here/README.md")"
mapfile -t readme < <(commands <<<"$readme_block" | sed "s|127\.0\.0\.1:8080|127.0.0.1:$http_port|g")
mapfile -t printed < <(commands <"$work/out.log")
((${#readme[@]} == 3)) || fail "README.md's walk-through has ${#readme[@]} curl lines, not 3"
[[ "${readme[*]}" == "${printed[*]}" ]] ||
  fail "README.md's curl lines differ from those scripts/run prints:"$'\n'"$(printf '%s\n' "${readme[@]}" "" "${printed[@]}")"

answer() {  # answer <path part>: runs the README's line whose URL holds it
  local line
  for line in "${readme[@]}"; do
    if [[ $line == *"$1"* ]]; then
      bash -c "$line" || fail "curl failed: $line"
      return
    fi
  done
  fail "no README line for $1"
}
command_answer="$(answer /driver/driver/command)"
reload_answer="$(answer /change/config)"
records_answer="$(answer /driver/instruct)"

python3 - "$work/run-demo" "$command_answer" "$reload_answer" "$records_answer" <<'PY' || exit 1
import glob, json, sys

run_dir, command, reload, records = sys.argv[1:5]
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
check(row.get("user", {}).get("id") == "demo", "record's user: " + records)
logs = row.get("logs", [])
check([(l["serialNo"], l["status"]) for l in logs] == [(req["serialNo"], "成功")], "record's logs: " + records)
PY
echo "demo walk-through: command, reload and record query passed"
