#!/usr/bin/env bash
# `scripts/services start` with a TMPDIR the database servers' users cannot write (a folder only the caller may
# enter): MariaDB, which runs as its own user under root, must still start, on a temporary folder of its own.
#
#   tests/scripts/services_tmpdir_test.sh
set -euo pipefail
here="$(cd "$(dirname "$0")/../.." && pwd)"
[[ $(id -u) == 0 ]] || { echo "skipped: only as root do the servers run as users of their own"; exit 77; }
# The test's own files stay where the servers' users may go; only TMPDIR is closed to them.
work="$(mktemp -d /tmp/dms-services-tmpdir-test.XXXXXX)"
chmod 755 "$work"
mkdir -m 700 "$work/private"
stop() {
  local status=$?
  "$here/scripts/services" stop "$work/svc" >/dev/null 2>&1 || true
  if [[ $status != 0 ]]; then
    echo "--- scripts/services output (files kept in $work)" >&2
    cat "$work/out.log" >&2 || true
    tail -5 "$work/svc/mysql/log" >&2 2>/dev/null || true
  else
    rm -rf "$work"
  fi
  exit "$status"
}
trap stop EXIT

TMPDIR="$work/private" "$here/scripts/services" start "$work/svc" mysql >"$work/out.log" 2>&1 ||
  { echo "FAIL: scripts/services start mysql failed with TMPDIR=$work/private" >&2; exit 1; }
unset DMS_TEST_MYSQL_PORT
# shellcheck disable=SC1091
source "$work/svc/env"
[[ -n ${DMS_TEST_MYSQL_PORT:-} ]] || { echo "FAIL: no address for mysql" >&2; exit 1; }
answer="$(mariadb --no-defaults -h 127.0.0.1 -P "$DMS_TEST_MYSQL_PORT" -u root -N -e 'select @@tmpdir')"
[[ $answer != "$work/private"* ]] || { echo "FAIL: MariaDB uses the caller's TMPDIR $answer" >&2; exit 1; }
echo "services: MariaDB started on a temporary folder of its own ($answer)"
