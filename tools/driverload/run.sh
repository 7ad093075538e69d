#!/usr/bin/env bash
# One driver process with its real servers (etcd, Redis, PostgreSQL) and fake-platform, and N light instances
# (six streams each) spread over PROCS driverload client processes with CHANNELS connections in all: time until all
# are configured after connecting and after a reconnect storm, with the driver's RSS and thread count; then the same
# clients against a bare gRPC server. Everything started here is stopped at the end. The exit code is 1 when either
# run did not get every instance configured (its figures are then marked INCOMPLETE) or a process did not start.
# Usage: tools/driverload/run.sh BUILD_DIR [INSTANCES] [GROUP_SIZE] [TABLES_PER_GROUP] [PROCS] [CHANNELS]
set -euo pipefail
build="$(cd "${1:?build dir}" && pwd)"
n="${2:-1000}"
group="${3:-1000}"
tables="${4:-10}"
procs="${5:-4}"
channels="${6:-16}"
# Every connection is a descriptor on both sides; leave room for the servers' own.
need=$((channels + 1024))
if [ "$(ulimit -n)" != unlimited ] && [ "$(ulimit -n)" -lt "$need" ]; then
  ulimit -n "$need" 2>/dev/null || { echo "open file limit $(ulimit -n) below $need: raise it (ulimit -n)" >&2; exit 1; }
fi
echo "open file limit $(ulimit -n); $(uptime)"
src="$(cd "$(dirname "$0")/../.." && pwd)"
dir="$build/driverload-run"
rm -rf "$dir"
mkdir -p "$dir/fixtures"

fp="" drv=""
cleanup() {
  [ -n "$drv" ] && kill "$drv" 2>/dev/null && wait "$drv" 2>/dev/null || true
  [ -n "$fp" ] && kill "$fp" 2>/dev/null && wait "$fp" 2>/dev/null || true
  "$src/scripts/services" stop "$dir/services" >/dev/null 2>&1 || true
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

"$src/scripts/services" start "$dir/services" etcd redis postgres >/dev/null
# shellcheck disable=SC1091
source "$dir/services/env"
cp "$src/tests/fixtures/platform/"*.json "$dir/fixtures/"
"$build/tools/driverload/driverload" seed --instances "$n" --group-size "$group" --tables-per-group "$tables" \
  --fixtures "$dir/fixtures"

"$build/tools/fake-platform/fake-platform" --fixtures "$dir/fixtures" --etcd "$DMS_TEST_ETCD" \
  --ready-file "$dir/fp.ready" >"$dir/fake-platform.log" 2>&1 &
fp=$!
for _ in $(seq 300); do [ -s "$dir/fp.ready" ] && break; sleep 0.1; done
[ -s "$dir/fp.ready" ] || { echo "fake-platform did not start:" >&2; tail "$dir/fake-platform.log" >&2; exit 1; }

gport="$(free_port)" hport="$(free_port)"
cat >"$dir/config.yaml" <<EOF
App:
  ServerName: "driverload"
  RunMode: release
  EtcdConfig: /driverload-config/
  Etcd:
    Endpoints: ["$DMS_TEST_ETCD"]
    DialTimeout: 5
  Log:
    Level: 2
    Output: stdout
  Redis:
    Addrs: ["$DMS_TEST_REDIS"]
  JWTAuth:
    SigningKey: driverload-signing-key
    Expired: 600
    RedisPrefix: "dl:"
  Orm:
    DBType: postgres
    MaxOpenConns: 16
    MaxIdleConns: 16
    Postgres:
      Host: $DMS_TEST_PG_HOST
      Port: $DMS_TEST_PG_PORT
      User: $DMS_TEST_PG_USER
      Password: $DMS_TEST_PG_PASSWORD
      DBName: postgres
      SSLMode: disable
  Root:
    UserName: root
  API:
    Type: tenant
    AK: driverload
    SK: driverload
  Server:
    HTTP:
      Host: 127.0.0.1
      Port: $hport
    GRPC:
      Host: 127.0.0.1
      Port: $gport
      Limit: 16
      # The light instances share CHANNELS connections from one address, far more streams each than a driver's; in
      # a reconnect storm a connection holds its instances' old streams and their new ones at once.
      MaxStreams: $(( 2 * ((n * 6 + channels - 1) / channels) + 64 ))
      MaxConnectionsPerAddress: $((channels + 16))
Service:
  Timeout: 60
EOF
"$build/cmd/driver/driver" -c "$dir/config.yaml" >"$dir/driver.log" 2>&1 &
drv=$!
# Answers once the port accepts; false after about 30 s.
listening() {
  for _ in $(seq 300); do (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0; sleep 0.1; done
  return 1
}
listening "$gport" || { echo "the driver did not start:" >&2; tail "$dir/driver.log" >&2; exit 1; }

echo "driver ($n instances, groups of $group, $tables tables per group)"
driver_rc=0
"$build/tools/driverload/driverload" run --addr "127.0.0.1:$gport" --pid "$drv" --instances "$n" --procs "$procs" \
  --channels "$channels" || driver_rc=$?
kill "$drv" 2>/dev/null && wait "$drv" 2>/dev/null || true
drv=""

# The baseline in the same run: the same clients against plain gRPC reactors.
bport="$(free_port)"
"$build/tools/driverload/driverload" bare-server --port "$bport" >"$dir/bare.log" 2>&1 &
drv=$!
listening "$bport" || { echo "the bare server did not start:" >&2; tail "$dir/bare.log" >&2; exit 1; }
echo "bare gRPC baseline"
bare_rc=0
"$build/tools/driverload/driverload" run --addr "127.0.0.1:$bport" --pid "$drv" --instances "$n" --procs "$procs" \
  --channels "$channels" || bare_rc=$?
if [ "$driver_rc" -ne 0 ] || [ "$bare_rc" -ne 0 ]; then
  echo "driverload: FAILED: driver run exit $driver_rc, baseline run exit $bare_rc (see INCOMPLETE above)" >&2
  exit 1
fi
