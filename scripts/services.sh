#!/usr/bin/env bash
# Starts or stops the local services on loopback, without systemd.
# Usage: scripts/services.sh start|stop|status|check|env [dev|test]
#
# Each profile has its own ports and its own data under .local/<profile>/.
# The dev profile keeps what it stored across a restart of the services:
# PostgreSQL commits reach the WAL before they are answered, and the
# Redis-protocol server keeps an append-only file (sessions survive). The
# test profile is throw-away and trades that for speed.
# DAVREL_SERVICE_PORT_OFFSET (default 0) is added to every port of the
# profile at every start, so a second checkout can run beside this one.
#
# Before anything starts, every port is checked: a port held by a process
# this checkout did not start stops the script with one line naming the
# service, the port and the offset setting (`check` does only that and starts
# nothing). A service that fails to start prints the last lines of its log. A
# service is stopped only through the pid it recorded (never by process name).
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
ACTION="${1:-start}"
PROFILE="${2:-dev}"
OFFSET_SETTING=DAVREL_SERVICE_PORT_OFFSET

case "$PROFILE" in
  dev)  PG_PORT=5433; REDIS_PORT=6380; NATS_PORT=4223; STORE_MASTER_PORT=8333; STORE_VOLUME_PORT=8334; SERVER_PORT=8080 ;;
  test) PG_PORT=5434; REDIS_PORT=6381; NATS_PORT=4224; STORE_MASTER_PORT=8335; STORE_VOLUME_PORT=8336; SERVER_PORT= ;;
  *) echo "services: unknown profile \"$PROFILE\" (dev or test)" >&2; exit 2 ;;
esac
OFFSET="${DAVREL_SERVICE_PORT_OFFSET:-0}"
# The highest base port is 8336.
if ! [[ "$OFFSET" =~ ^[0-9]{1,5}$ ]] || [ $((10#$OFFSET)) -gt 57000 ]; then
  echo "services: $OFFSET_SETTING must be a whole number from 0 to 57000, not \"$OFFSET\"" >&2
  exit 2
fi
OFFSET=$((10#$OFFSET))
PG_PORT=$((PG_PORT + OFFSET)); REDIS_PORT=$((REDIS_PORT + OFFSET)); NATS_PORT=$((NATS_PORT + OFFSET))
STORE_MASTER_PORT=$((STORE_MASTER_PORT + OFFSET)); STORE_VOLUME_PORT=$((STORE_VOLUME_PORT + OFFSET))
[ -z "$SERVER_PORT" ] || SERVER_PORT=$((SERVER_PORT + OFFSET))

PG_BIN=/usr/lib/postgresql/15/bin
# The object-store stand-in comes from the build (tools/objectstore).
STORE_BIN="${DAVREL_OBJECTSTORE_BIN:-$ROOT/build/davrel_objectstore}"
STATE="$ROOT/.local/$PROFILE"
PG_ROLE=davrel
PG_PASSWORD=davrel
PG_DB=davrel

say() { echo "services: $*" >&2; }

as_postgres() { setpriv --reuid=postgres --regid=postgres --init-groups "$@"; }

PGDATA="$STATE/pg"
pg_data_dir() {
  # Before the packages are installed (a port check ahead of the first set-up)
  # there is no postgres user, and no cluster of ours can be running.
  id -u postgres >/dev/null 2>&1 || return 0
  # PostgreSQL refuses to run as root, and the postgres user must be able to
  # reach its data directory; when the checkout lies where it cannot, the
  # data goes under /var/tmp instead.
  mkdir -p "$STATE"
  if ! as_postgres test -x "$STATE" 2>/dev/null &&
     ! { chmod o+x "$ROOT" "$ROOT/.local" "$STATE" 2>/dev/null && as_postgres test -x "$STATE"; }; then
    PGDATA="/var/tmp/davrel-$(echo -n "$ROOT" | md5sum | cut -c1-8)-$PROFILE/pg"
  fi
}
[ "$ACTION" = env ] || pg_data_dir
PG_LOG="$PGDATA/server.log"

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

# The inodes of the sockets listening on `port` at an address that a bind to
# 127.0.0.1 collides with (127.0.0.1, 0.0.0.0, [::], [::ffff:127.0.0.1]).
listen_inodes() {
  local hex; hex=$(printf '%04X' "$1")
  awk -v hex="$hex" 'FNR > 1 && $4 == "0A" {
      split($2, a, ":")
      if (a[2] == hex && (a[1] == "0100007F" || a[1] == "00000000" ||
          a[1] == "00000000000000000000000000000000" || a[1] == "0000000000000000FFFF00000100007F")) print $10
    }' /proc/net/tcp /proc/net/tcp6 2>/dev/null
}
port_busy() { [ -n "$(listen_inodes "$1")" ]; }
# True when process `pid` holds a socket listening on `port`.
pid_listens() {
  local pid="$1" port="$2" inode fds
  alive "$pid" || return 1
  fds="$(ls -l "/proc/$pid/fd" 2>/dev/null)" || return 1
  for inode in $(listen_inodes "$port"); do
    grep -qF "socket:[$inode]" <<<"$fds" && return 0
  done
  return 1
}
# ", pid N: name" of the process listening on `port`, when it can be seen.
holder() {
  command -v ss >/dev/null || return 0
  ss -Hltnp "sport = :$1" 2>/dev/null | grep -o 'users:(("[^"]*",pid=[0-9]*' | head -n1 |
    sed -E 's/users:\(\("([^"]*)",pid=([0-9]*)/, pid \2: \1/'
}
# The smallest offset (a multiple of 100) at which every port of the profile
# is free now, as a hint.
free_offset() {
  # The dev profile's hint leaves the server's port free too (scripts/run.sh).
  local base=(5433 6380 4223 8333 8334 8080) busy o p clash
  [ "$PROFILE" = test ] && base=(5434 6381 4224 8335 8336)
  busy=" $(awk 'function dec(h,  i, n) { for (i = 1; i <= length(h); i++) n = n * 16 + index("0123456789ABCDEF", substr(h, i, 1)) - 1; return n }
                FNR > 1 && $4 == "0A" { split($2, a, ":"); printf "%d ", dec(a[2]) }' /proc/net/tcp /proc/net/tcp6 2>/dev/null) "
  for o in $(seq 100 100 5000); do
    clash=
    for p in "${base[@]}"; do [[ "$busy" == *" $((p + o)) "* ]] && { clash=1; break; }; done
    [ -z "$clash" ] && { echo "$o"; return; }
  done
}

# The pid file and log of each service (PostgreSQL keeps its own pid file).
pid_file() { if [ "$1" = postgresql ]; then echo "$PGDATA/postmaster.pid"; else echo "$STATE/$1.pid"; fi; }
log_file() { if [ "$1" = postgresql ]; then echo "$PG_LOG"; else echo "$STATE/$1.log"; fi; }
port_file() { echo "$STATE/$1.port"; }
SERVICES=(postgresql redis nats objectstore)
ports_of() {
  case "$1" in
    postgresql) echo "$PG_PORT" ;;
    redis) echo "$REDIS_PORT" ;;
    nats) echo "$NATS_PORT" ;;
    objectstore) echo "$STORE_MASTER_PORT $STORE_VOLUME_PORT" ;;
  esac
}

# running: ours, listening on its port; elsewhere: ours, on the port of a
# start with another offset (recorded); stopped: not running (a pid file whose
# process does not hold the service's port is stale: the pid was reused).
state_of() {
  local name="$1" pid port recorded
  pid="$(pid_of "$(pid_file "$name")")"
  port="$(ports_of "$name" | cut -d' ' -f1)"
  if pid_listens "$pid" "$port"; then echo running; return; fi
  recorded="$(cat "$(port_file "$name")" 2>/dev/null || true)"
  if [ -n "$recorded" ] && [ "$recorded" != "$port" ] && pid_listens "$pid" "$recorded"; then
    echo "elsewhere $recorded"
    return
  fi
  echo stopped
}

# Prints one refusal line per service that cannot start; true when none.
check_ports() {
  local ok=0 name state port hint
  for name in "${SERVICES[@]}"; do
    state="$(state_of "$name")"
    case "$state" in
      running) ;;
      elsewhere*)
        say "$name ($PROFILE) of this checkout runs on port ${state#elsewhere }, started with another" \
            "$OFFSET_SETTING; stop it first (scripts/services.sh stop $PROFILE), then start again"
        ok=1 ;;
      stopped)
        for port in $(ports_of "$name"); do
          if port_busy "$port"; then
            hint="$(free_offset)"
            say "cannot start $name ($PROFILE): port $port on 127.0.0.1 is held by another process$(holder "$port")," \
                "not one this checkout started; set $OFFSET_SETTING (now $OFFSET) to move this profile's ports${hint:+, e.g. $OFFSET_SETTING=$hint}"
            ok=1
          fi
        done ;;
    esac
  done
  return $ok
}

# A service that did not come up: its last log lines, then stop.
fail_start() {
  local name="$1" port="$2" log; log="$(log_file "$1")"
  say "$name ($PROFILE) did not start on 127.0.0.1:$port; the last lines of $log:"
  if [ -s "$log" ]; then tail -n 15 "$log" | sed 's/^/  | /' >&2; else echo "  | (empty)" >&2; fi
  exit 1
}

# Waits until `pid` listens on `port`; false when it ends or takes too long.
wait_listening() {
  local pid="$1" port="$2"
  for _ in $(seq 1 150); do
    pid_listens "$pid" "$port" && return 0
    alive "$pid" || return 1
    sleep 0.1
  done
  return 1
}

# Runs a service in the background with its output in its log, records its
# pid and port, and waits until it listens.
launch() {
  local name="$1" port="$2"; shift 2
  local log; log="$(log_file "$name")"
  nohup "$@" >"$log" 2>&1 </dev/null &
  local pid=$!
  echo "$pid" >"$(pid_file "$name")"
  echo "$port" >"$(port_file "$name")"
  if ! wait_listening "$pid" "$port"; then
    alive "$pid" && { kill "$pid" 2>/dev/null; wait_gone "$pid" || kill -9 "$pid" 2>/dev/null || true; }
    rm -f "$(pid_file "$name")"
    fail_start "$name" "$port"
  fi
}

start_pg() {
  [ "$(state_of postgresql)" = running ] && return 0
  if [ ! -f "$PGDATA/PG_VERSION" ]; then
    mkdir -p "$PGDATA"
    chown -R postgres:postgres "$(dirname "$PGDATA")"
    chmod 700 "$PGDATA"
    local pwfile; pwfile="$(mktemp)"; echo "$PG_PASSWORD" >"$pwfile"; chown postgres "$pwfile"
    if ! as_postgres "$PG_BIN/initdb" -D "$PGDATA" -E UTF8 --locale=C.UTF-8 -U postgres \
         --auth-local=trust --auth-host=scram-sha-256 --pwfile="$pwfile" >"$STATE/initdb.log" 2>&1; then
      rm -f "$pwfile"
      say "initdb failed for $PGDATA; the last lines of $STATE/initdb.log:"
      tail -n 15 "$STATE/initdb.log" | sed 's/^/  | /' >&2
      rm -rf "$PGDATA"
      exit 1
    fi
    rm -f "$pwfile"
    # The port is not written here: it is given at every start, so a new
    # offset applies to an existing cluster too.
    cat >>"$PGDATA/postgresql.conf" <<CONF
listen_addresses = '127.0.0.1'
unix_socket_directories = '$PGDATA'
max_connections = 200
# A local cluster: no fsync (a crash of the machine may lose the last
# commits); whether a commit waits for its WAL write is set per profile at
# every start.
fsync = off
full_page_writes = off
CONF
  fi
  chown -R postgres:postgres "$PGDATA"
  : >"$PG_LOG"; chown postgres:postgres "$PG_LOG"
  # The command line wins over postgresql.conf, whose port and
  # synchronous_commit clusters made by earlier versions of this script
  # carry. The dev profile answers a commit once it is in the WAL, so an
  # immediate stop loses nothing answered as stored; the test profile does not
  # wait for that.
  local sync=on
  [ "$PROFILE" = test ] && sync=off
  if ! as_postgres "$PG_BIN/pg_ctl" -D "$PGDATA" -l "$PG_LOG" -w -t 30 -o "-p $PG_PORT -c synchronous_commit=$sync" \
       start >/dev/null 2>&1; then
    fail_start postgresql "$PG_PORT"
  fi
  echo "$PG_PORT" >"$(port_file postgresql)"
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
  [ "$(state_of redis)" = running ] && return 0
  # Development sessions outlive a restart of the services: every write goes
  # to an append-only file (under .local/dev/appendonlydir, synced each
  # second and at a stop). The test profile keeps nothing.
  local persist=no
  [ "$PROFILE" = dev ] && persist=yes
  launch redis "$REDIS_PORT" redis-server --bind 127.0.0.1 --port "$REDIS_PORT" --save '' --appendonly "$persist" \
    --appendfsync everysec --daemonize no --logfile '' --dir "$STATE"
}

start_nats() {
  [ "$(state_of nats)" = running ] && return 0
  launch nats "$NATS_PORT" nats-server -a 127.0.0.1 -p "$NATS_PORT"
}

start_store() {
  if [ "$(state_of objectstore)" = running ]; then
    # A rebuilt binary replaces the running one; the objects stay on disk.
    [ "$STORE_BIN" -nt "$STATE/objectstore.pid" ] || return 0
    stop_pid_file "$STATE/objectstore.pid"
  fi
  if [ ! -x "$STORE_BIN" ]; then
    say "objectstore not started: $STORE_BIN is not built yet (scripts/build.sh builds it)"
    return 0
  fi
  # Development objects are kept; the test profile starts each run empty.
  local data="$STATE/objects"
  [ "$PROFILE" = test ] && rm -rf "$data"
  launch objectstore "$STORE_MASTER_PORT" "$STORE_BIN" --master "127.0.0.1:$STORE_MASTER_PORT" \
    --volume "127.0.0.1:$STORE_VOLUME_PORT" --data "$data"
  # It binds the volume port right after the master port.
  if ! wait_listening "$(pid_of "$STATE/objectstore.pid")" "$STORE_VOLUME_PORT"; then
    stop_pid_file "$STATE/objectstore.pid"
    fail_start objectstore "$STORE_VOLUME_PORT"
  fi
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
  check)
    check_ports || exit 1
    ;;
  start)
    # The spool of answers that clients do not take promptly: on this
    # profile's disk, not on tmpfs.
    mkdir -p "$STATE" "$STATE/spool"
    check_ports || exit 1
    start_pg
    start_redis
    start_nats
    start_store
    ;;
  stop)
    # Only a pid that still holds the service's port (recorded at its start,
    # or this profile's) is ours to stop; a stale pid file, after a reboot,
    # may name a process that reused the number.
    for name in "${SERVICES[@]}"; do
      pid="$(pid_of "$(pid_file "$name")")"
      recorded="$(cat "$(port_file "$name")" 2>/dev/null || true)"
      if { [ -n "$recorded" ] && pid_listens "$pid" "$recorded"; } || pid_listens "$pid" "$(ports_of "$name" | cut -d' ' -f1)"; then
        if [ "$name" = postgresql ]; then
          as_postgres "$PG_BIN/pg_ctl" -D "$PGDATA" -m fast -w stop >/dev/null || true
        else
          stop_pid_file "$(pid_file "$name")"
        fi
      elif [ "$name" != postgresql ]; then
        rm -f "$(pid_file "$name")"
      fi
    done
    rm -f "$STATE/pg.pid"
    ;;
  status)
    for name in "${SERVICES[@]}"; do
      state="$(state_of "$name")"
      case "$state" in
        running) echo "$name: running on 127.0.0.1:$(ports_of "$name" | tr ' ' '/')" ;;
        elsewhere*) echo "$name: running on 127.0.0.1:${state#elsewhere }, started with another $OFFSET_SETTING" ;;
        *) echo "$name: stopped" ;;
      esac
    done
    ;;
  env)
    # The connection settings of this profile, as shell assignments (and the
    # server's port for the run command, dev only).
    echo "DATABASE_URL=postgres://$PG_ROLE:$PG_PASSWORD@127.0.0.1:$PG_PORT/$PG_DB"
    echo "VALKEY_URL=redis://127.0.0.1:$REDIS_PORT"
    echo "NATS_URL=nats://127.0.0.1:$NATS_PORT"
    echo "SEAWEEDFS_URL=http://127.0.0.1:$STORE_MASTER_PORT"
    echo "HTTP_SPOOL_DIR=$STATE/spool"
    [ -z "$SERVER_PORT" ] || echo "PORT=$SERVER_PORT"
    ;;
  *) echo "usage: $0 start|stop|status|check|env [dev|test]" >&2; exit 2 ;;
esac
