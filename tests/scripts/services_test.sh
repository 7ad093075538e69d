#!/usr/bin/env bash
# `scripts/services start` when another process holds the port a server is given: it must not take the other
# process's server for its own (the suite would then flush and pause a foreign Redis), but start its own on another
# port. Every server of the script is given the port of a Redis server of this test on its first try.
#
#   tests/scripts/services_test.sh etcd redis postgres mysql   # any of them
set -euo pipefail
here="$(cd "$(dirname "$0")/../.." && pwd)"
work="$(mktemp -d "${TMPDIR:-/tmp}/dms-services-test.XXXXXX")"
chmod 755 "$work"  # the database servers run as their own users under root
foreign=""
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
stop() {
  local status=$?
  "$here/scripts/services" stop "$work/svc" >/dev/null 2>&1 || true
  [[ -n $foreign ]] && { kill "$foreign" 2>/dev/null || true; wait "$foreign" 2>/dev/null || true; }
  if [[ $status != 0 ]]; then
    echo "--- scripts/services output (files kept in $work)" >&2
    cat "$work/out.log" >&2 || true
  else
    rm -rf "$work"
  fi
  exit "$status"
}
trap stop EXIT

port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
mkdir -p "$work/foreign"
redis-server --port "$port" --bind 127.0.0.1 --save '' --appendonly no --dir "$work/foreign" >/dev/null 2>&1 &
foreign=$!
for _ in $(seq 100); do redis-cli -p "$port" ping >/dev/null 2>&1 && break; sleep 0.1; done
redis-cli -p "$port" set mine yes >/dev/null || fail "the test's own Redis did not start"

DMS_SERVICES_TRY_PORT="$port" "$here/scripts/services" start "$work/svc" "$@" >"$work/out.log" 2>&1 ||
  fail "scripts/services start failed"
# Only what the script wrote counts, not the addresses of the suite's own servers.
unset DMS_TEST_ETCD DMS_TEST_REDIS DMS_TEST_PG_PORT DMS_TEST_MYSQL_PORT
# shellcheck disable=SC1091
source "$work/svc/env"
declare -A addr=([etcd]="${DMS_TEST_ETCD:-}" [redis]="${DMS_TEST_REDIS:-}" [postgres]="${DMS_TEST_PG_PORT:-}"
                 [mysql]="${DMS_TEST_MYSQL_PORT:-}")
for w in "$@"; do
  [[ -n ${addr[$w]} ]] || fail "no address for $w"
  [[ ${addr[$w]##*:} != "$port" ]] || fail "$w was given the taken port $port"
  grep -q "^$w: its port was taken" "$work/out.log" || fail "$w: the taken port went unnoticed"
done
if [[ " $* " == *" redis "* ]]; then
  pid="$(awk '$1 == "redis" {print $2}' "$work/svc/pids")"
  answering="$(redis-cli -p "${DMS_TEST_REDIS##*:}" info server | tr -d '\r' | sed -n 's/^process_id://p')"
  [[ -n $pid && $answering == "$pid" ]] || fail "the Redis answering (process $answering) is not the one started ($pid)"
fi
[[ $(redis-cli -p "$port" get mine) == yes ]] || fail "the other process's Redis was touched"
echo "services: every taken port noticed, each server started on another"
