#!/usr/bin/env bash
# Starts or stops the local services on loopback, without systemd.
# Usage: scripts/services.sh start|stop|status [dev|test]
#
# Each profile has its own ports and its own data under .local/<profile>/.
# A service is started only when its recorded pid is not alive, and stopped
# only through the pid it recorded (never by process name).
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
ACTION="${1:-start}"
PROFILE="${2:-dev}"

case "$PROFILE" in
  dev)  PG_PORT=5433; REDIS_PORT=6380; NATS_PORT=4223; STORE_MASTER_PORT=8333; STORE_VOLUME_PORT=8334 ;;
  test) PG_PORT=5434; REDIS_PORT=6381; NATS_PORT=4224; STORE_MASTER_PORT=8335; STORE_VOLUME_PORT=8336 ;;
  *) echo "unknown profile: $PROFILE" >&2; exit 2 ;;
esac
# Shifts every port, so a second checkout can run its services beside these.
OFFSET=${DAVREL_SERVICE_PORT_OFFSET:-0}
PG_PORT=$((PG_PORT + OFFSET)); REDIS_PORT=$((REDIS_PORT + OFFSET)); NATS_PORT=$((NATS_PORT + OFFSET))
STORE_MASTER_PORT=$((STORE_MASTER_PORT + OFFSET)); STORE_VOLUME_PORT=$((STORE_VOLUME_PORT + OFFSET))

PG_BIN=/usr/lib/postgresql/15/bin
# The in-memory object store comes from the build (tools/objectstore).
STORE_BIN="${DAVREL_OBJECTSTORE_BIN:-$ROOT/build/davrel_objectstore}"
STATE="$ROOT/.local/$PROFILE"
PG_ROLE=davrel
PG_PASSWORD=davrel
PG_DB=davrel
mkdir -p "$STATE"

as_postgres() { setpriv --reuid=postgres --regid=postgres --init-groups "$@"; }

# PostgreSQL refuses to run as root, and the postgres user must be able to
# reach its data directory; when the checkout lies where it cannot, the data
# goes under /var/tmp instead.
PGDATA="$STATE/pg"
if ! as_postgres test -x "$STATE" 2>/dev/null && ! { chmod o+x "$ROOT" "$ROOT/.local" "$STATE" 2>/dev/null && as_postgres test -x "$STATE"; }; then
  PGDATA="/var/tmp/davrel-$(echo -n "$ROOT" | md5sum | cut -c1-8)-$PROFILE/pg"
fi

alive() {  # pid → true when it runs (a zombie does not count)
  local pid="$1"
  [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null && ! grep -q '^State:.*Z' "/proc/$pid/status" 2>/dev/null
}
pid_of() { [ -f "$1" ] && head -n1 "$1" || true; }
wait_gone() {
  local pid="$1"
  for _ in $(seq 1 100); do alive "$pid" || return 0; sleep 0.1; done
  return 1
}
wait_port() {
  local port="$1"
  for _ in $(seq 1 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && return 0
    sleep 0.1
  done
  echo "service on port $port did not come up" >&2
  return 1
}

start_pg() {
  if alive "$(pid_of "$PGDATA/postmaster.pid")"; then return 0; fi
  if [ ! -f "$PGDATA/PG_VERSION" ]; then
    mkdir -p "$PGDATA"
    chown -R postgres:postgres "$(dirname "$PGDATA")"
    chmod 700 "$PGDATA"
    local pwfile; pwfile="$(mktemp)"; echo "$PG_PASSWORD" >"$pwfile"; chown postgres "$pwfile"
    as_postgres "$PG_BIN/initdb" -D "$PGDATA" -E UTF8 --locale=C.UTF-8 -U postgres \
      --auth-local=trust --auth-host=scram-sha-256 --pwfile="$pwfile" >"$STATE/initdb.log" 2>&1
    rm -f "$pwfile"
    cat >>"$PGDATA/postgresql.conf" <<CONF
listen_addresses = '127.0.0.1'
port = $PG_PORT
unix_socket_directories = '$PGDATA'
max_connections = 200
# A throw-away local cluster: durability is not needed.
fsync = off
synchronous_commit = off
full_page_writes = off
CONF
  fi
  chown -R postgres:postgres "$PGDATA"
  as_postgres "$PG_BIN/pg_ctl" -D "$PGDATA" -l "$PGDATA/server.log" -w -t 30 start >/dev/null
  pid_of "$PGDATA/postmaster.pid" >"$STATE/pg.pid"
  local psql=("$PG_BIN/psql" -h "$PGDATA" -p "$PG_PORT" -U postgres -v ON_ERROR_STOP=1 -qAt)
  if [ "$(as_postgres "${psql[@]}" -d postgres -c "SELECT 1 FROM pg_roles WHERE rolname='$PG_ROLE'")" != 1 ]; then
    as_postgres "${psql[@]}" -d postgres -c "CREATE ROLE $PG_ROLE LOGIN CREATEDB PASSWORD '$PG_PASSWORD'"
  fi
  if [ "$PROFILE" = test ]; then
    # Tests make throw-away databases and roles of their own.
    as_postgres "${psql[@]}" -d postgres -c "ALTER ROLE $PG_ROLE CREATEDB CREATEROLE" >/dev/null
  fi
  if [ "$(as_postgres "${psql[@]}" -d postgres -c "SELECT 1 FROM pg_database WHERE datname='$PG_DB'")" != 1 ]; then
    as_postgres "${psql[@]}" -d postgres -c "CREATE DATABASE $PG_DB OWNER $PG_ROLE"
  fi
  # The cluster has no TimescaleDB; the stand-in supplies create_hypertable.
  PGOPTIONS="-c client_min_messages=warning" as_postgres "${psql[@]}" -d "$PG_DB" -f - <"$ROOT/scripts/sql/timescale_standin.sql" >/dev/null
}

start_redis() {
  if alive "$(pid_of "$STATE/redis.pid")"; then return 0; fi
  redis-server --bind 127.0.0.1 --port "$REDIS_PORT" --save '' --appendonly no \
    --daemonize yes --pidfile "$STATE/redis.pid" --logfile "$STATE/redis.log" --dir "$STATE"
  wait_port "$REDIS_PORT"
}

start_nats() {
  if alive "$(pid_of "$STATE/nats.pid")"; then return 0; fi
  nohup nats-server -a 127.0.0.1 -p "$NATS_PORT" -P "$STATE/nats.pid" -l "$STATE/nats.log" \
    >/dev/null 2>&1 &
  wait_port "$NATS_PORT"
}

start_store() {
  local pid; pid="$(pid_of "$STATE/objectstore.pid")"
  if alive "$pid"; then
    # A rebuilt binary replaces the running one (its contents are in memory
    # only, and a stale store would hide changes to it).
    [ "$STORE_BIN" -nt "$STATE/objectstore.pid" ] || return 0
    stop_pid_file "$STATE/objectstore.pid"
  fi
  if [ ! -x "$STORE_BIN" ]; then
    echo "object store not started: $STORE_BIN is not built yet (scripts/build.sh builds it)" >&2
    return 0
  fi
  nohup "$STORE_BIN" --master "127.0.0.1:$STORE_MASTER_PORT" --volume "127.0.0.1:$STORE_VOLUME_PORT" \
    >"$STATE/objectstore.log" 2>&1 &
  echo $! >"$STATE/objectstore.pid"
  wait_port "$STORE_MASTER_PORT"
}

stop_pid_file() {
  local file="$1" pid
  pid="$(pid_of "$file")"
  if alive "$pid"; then
    kill "$pid" 2>/dev/null || true
    wait_gone "$pid" || kill -9 "$pid" 2>/dev/null || true
  fi
  rm -f "$file"
}

case "$ACTION" in
  start)
    start_pg
    start_redis
    start_nats
    start_store
    ;;
  stop)
    if alive "$(pid_of "$PGDATA/postmaster.pid")"; then
      as_postgres "$PG_BIN/pg_ctl" -D "$PGDATA" -m fast -w stop >/dev/null || true
    fi
    rm -f "$STATE/pg.pid"
    stop_pid_file "$STATE/redis.pid"
    stop_pid_file "$STATE/nats.pid"
    stop_pid_file "$STATE/objectstore.pid"
    ;;
  status)
    for s in pg redis nats objectstore; do
      f="$STATE/$s.pid"; [ "$s" = pg ] && f="$PGDATA/postmaster.pid"
      if alive "$(pid_of "$f")"; then echo "$s: running"; else echo "$s: stopped"; fi
    done
    ;;
  env)
    # The connection settings of this profile, as shell assignments.
    echo "DATABASE_URL=postgres://$PG_ROLE:$PG_PASSWORD@127.0.0.1:$PG_PORT/$PG_DB"
    echo "VALKEY_URL=redis://127.0.0.1:$REDIS_PORT"
    echo "NATS_URL=nats://127.0.0.1:$NATS_PORT"
    echo "SEAWEEDFS_URL=http://127.0.0.1:$STORE_MASTER_PORT"
    ;;
  *) echo "usage: $0 start|stop|status|env [dev|test]" >&2; exit 2 ;;
esac
