#!/usr/bin/env bash
# `scripts/run --demo --no-build` while another service holds one of the demo's ports: it says which port is taken
# and stops before it starts anything, and it sends that service nothing. The other service here answers every
# request with 401, as the demo's own service does without a token, and counts what it is sent.
#
#   tests/scripts/demo_ports_test.sh BUILD_DIR
set -euo pipefail
here="$(cd "$(dirname "$0")/../.." && pwd)"
build="$(cd "${1:?usage: demo_ports_test.sh BUILD_DIR}" && pwd)"
python="$(python3 -c 'import sys; print(sys.executable)')"
work="$(mktemp -d "${TMPDIR:-/tmp}/dms-demo-ports-test.XXXXXX")"
other=""
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
stop() {
  local status=$?
  [[ -n $other ]] && { kill "$other" 2>/dev/null || true; wait "$other" 2>/dev/null || true; }
  if [[ $status != 0 ]]; then
    echo "--- files kept in $work" >&2
    cat "$work"/out-*.log >&2 2>/dev/null || true
  else
    rm -rf "$work"
  fi
  exit "$status"
}
trap stop EXIT

# The other service: listens on a free port, answers 401 to everything, writes one line per request.
"$python" - "$work/other.port" "$work/other.requests" <<'PY' &
import http.server, sys
port_file, log = sys.argv[1], sys.argv[2]
class H(http.server.BaseHTTPRequestHandler):
    def answer(self):
        with open(log, "a") as f:
            f.write(self.command + " " + self.path + "\n")
        self.send_response(401)
        self.send_header("Content-Length", "0")
        self.end_headers()
    do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = answer
    def log_message(self, *a):
        pass
s = http.server.HTTPServer(("127.0.0.1", 0), H)
open(port_file + ".tmp", "w").write(str(s.server_address[1]))
__import__("os").rename(port_file + ".tmp", port_file)
s.serve_forever()
PY
other=$!
for _ in $(seq 100); do [[ -s $work/other.port ]] && break; sleep 0.1; done
taken="$(cat "$work/other.port")" || fail "the other service did not start"
free="$("$python" -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"

for which in DEMO_HTTP_PORT DEMO_GRPC_PORT; do
  if [[ $which == DEMO_HTTP_PORT ]]; then ports=("$taken" "$free"); else ports=("$free" "$taken"); fi
  rc=0
  BUILD_DIR="$build" DMS_RUN_DIR="$work/run-$which" DEMO_HTTP_PORT="${ports[0]}" DEMO_GRPC_PORT="${ports[1]}" \
    timeout 60 "$here/scripts/run" --demo --no-build >"$work/out-$which.log" 2>&1 || rc=$?
  [[ $rc != 124 ]] || fail "$which taken: scripts/run --demo did not stop within 60 s"
  [[ $rc != 0 ]] || fail "$which taken: scripts/run --demo exited 0"
  grep -q "^port $taken ($which) is taken" "$work/out-$which.log" ||
    fail "$which taken: the taken port is not named: $(cat "$work/out-$which.log")"
  # Nothing was started: no servers, no logs of the demo.
  [[ ! -e $work/run-$which/run-services/pids && ! -e $work/run-$which/run-demo ]] ||
    fail "$which taken: scripts/run started something before it stopped"
done
[[ ! -s $work/other.requests ]] || fail "the other service was sent: $(cat "$work/other.requests")"
echo "demo ports: a taken port is named before anything starts, and the other service is sent nothing"
