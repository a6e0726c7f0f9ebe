#!/usr/bin/env bash
# scripts/services.sh run on a copy of the scripts (so with its own .local/,
# beside the services the test command itself uses), with port offsets of its
# own:
#   - a port held by a foreign listener: one line naming the service, the
#     port and the offset setting, nothing started, the listener untouched;
#   - a new offset after that refused start, and again for an existing
#     cluster (even one with a port written in its configuration): every
#     service on the new ports;
#   - our own services running at another offset: refused, not reused;
#   - an object stored before stop and start is served afterwards;
#   - a service that fails to start: the last lines of its log.
# Usage: services_test.sh <source dir> <davrel_objectstore binary>
set -euo pipefail
SRC="$1"
export DAVREL_OBJECTSTORE_BIN="$2"
if [ "$(id -u)" -ne 0 ]; then echo "skipped: needs root (PostgreSQL runs as the postgres user)"; exit 77; fi

WORK=$(mktemp -d /tmp/davrel-services-test.XXXXXX)
mkdir -p "$WORK/scripts"
cp -r "$SRC/scripts/services.sh" "$SRC/scripts/sql" "$WORK/scripts/"
LISTENER=
cleanup() {
  for o in 2100 2200 2300; do svc "$o" stop >/dev/null 2>&1 || true; done
  [ -z "$LISTENER" ] || kill "$LISTENER" 2>/dev/null || true
  rm -rf "$WORK" "/var/tmp/davrel-$(echo -n "$WORK" | md5sum | cut -c1-8)-dev"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# The dev profile's base ports: PostgreSQL, Redis, NATS, store master, volume.
PG=5433 REDIS=6380 NATS=4223 STORE=8333 VOLUME=8334
svc() { DAVREL_SERVICE_PORT_OFFSET="$1" bash "$WORK/scripts/services.sh" "$2" dev; }
pg_ready() { /usr/lib/postgresql/15/bin/pg_isready -q -h 127.0.0.1 -p "$1"; }
redis_ping() { timeout 5 bash -c "exec 3<>/dev/tcp/127.0.0.1/$1; printf 'PING\r\n' >&3; head -c5 <&3" 2>/dev/null; }
nats_info() { timeout 5 bash -c "exec 3<>/dev/tcp/127.0.0.1/$1; head -c4 <&3" 2>/dev/null; }
listening() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# 1. A foreign listener on the Redis port of offset 2100.
python3 -c '
import socket, sys, time
s = socket.socket(); s.bind(("127.0.0.1", int(sys.argv[1]))); s.listen()
print("ready", flush=True); time.sleep(600)' $((REDIS + 2100)) >"$WORK/listener.out" &
LISTENER=$!
for _ in $(seq 1 100); do grep -q ready "$WORK/listener.out" && break; sleep 0.05; done
if svc 2100 start 2>"$WORK/err" >/dev/null; then fail "started beside a foreign listener"; fi
[ "$(wc -l <"$WORK/err")" = 1 ] || fail "expected one line, got: $(cat "$WORK/err")"
for word in redis "$((REDIS + 2100))" DAVREL_SERVICE_PORT_OFFSET "pid $LISTENER"; do
  grep -qF "$word" "$WORK/err" || fail "refusal does not name $word: $(cat "$WORK/err")"
done
kill -0 "$LISTENER" || fail "the foreign listener was stopped"
! listening $((PG + 2100)) && ! listening $((STORE + 2100)) || fail "a service started despite the refusal"
[ "$(svc 2100 status | grep -c stopped)" = 4 ] || fail "status after the refusal: $(svc 2100 status)"

# 2. The documented way out: another offset.
svc 2200 start >/dev/null 2>"$WORK/err" || fail "start at offset 2200: $(cat "$WORK/err")"
pg_ready $((PG + 2200)) || fail "PostgreSQL not on $((PG + 2200))"
[ "$(redis_ping $((REDIS + 2200)))" = "+PONG" ] || fail "Redis not on $((REDIS + 2200))"
[ "$(nats_info $((NATS + 2200)))" = "INFO" ] || fail "NATS not on $((NATS + 2200))"
listening $((VOLUME + 2200)) || fail "store volume not on $((VOLUME + 2200))"
svc 2200 start >/dev/null 2>&1 || fail "a second start of running services failed"

# 3. An object written now must outlive a stop and start.
head -c 100000 /dev/urandom >"$WORK/avatar"
fid=$(curl -sf "http://127.0.0.1:$((STORE + 2200))/dir/assign" | python3 -c 'import json,sys; print(json.load(sys.stdin)["fid"])')
curl -sf -o /dev/null -F "file=@$WORK/avatar;type=image/webp;filename=a.webp" "http://127.0.0.1:$((VOLUME + 2200))/$fid" ||
  fail "upload"

# 4. Our own services, running at offset 2200, are not reused at 2300.
if svc 2300 start 2>"$WORK/err" >/dev/null; then fail "started while running at another offset"; fi
grep -q "postgresql (dev) of this checkout runs on port $((PG + 2200)), started with another DAVREL_SERVICE_PORT_OFFSET" \
  "$WORK/err" || fail "refusal at another offset: $(cat "$WORK/err")"

# 5. The existing cluster moves with the offset, even with a port of its own
# in its configuration (as clusters made by earlier scripts have).
svc 2200 stop
conf=$(find "$WORK/.local/dev" "/var/tmp/davrel-$(echo -n "$WORK" | md5sum | cut -c1-8)-dev" -name postgresql.conf 2>/dev/null | head -n1 || true)
[ -n "$conf" ] || fail "no cluster configuration"
if grep -q '^port' "$conf"; then fail "the port was written into the configuration"; fi
echo "port = $((PG + 2200))" >>"$conf"
svc 2300 start >/dev/null 2>"$WORK/err" || fail "start at offset 2300: $(cat "$WORK/err")"
pg_ready $((PG + 2300)) || fail "PostgreSQL did not move to $((PG + 2300))"
! pg_ready $((PG + 2200)) || fail "PostgreSQL still on $((PG + 2200))"
[ "$(redis_ping $((REDIS + 2300)))" = "+PONG" ] || fail "Redis not on $((REDIS + 2300))"
curl -sf -o "$WORK/back" "http://127.0.0.1:$((STORE + 2300))/$fid" || fail "object lost across stop and start"
cmp -s "$WORK/avatar" "$WORK/back" || fail "object changed across stop and start"
status=$(svc 2300 status)
grep -q "postgresql: running on 127.0.0.1:$((PG + 2300))" <<<"$status" || fail "status: $status"

# 6. A service that does not come up shows why.
svc 2300 stop
printf '#!/bin/sh\necho "starting"\necho "cannot open the data folder: permission denied" >&2\nexit 3\n' >"$WORK/broken"
chmod +x "$WORK/broken"
if DAVREL_OBJECTSTORE_BIN="$WORK/broken" svc 2300 start >/dev/null 2>"$WORK/err"; then fail "a failed start succeeded"; fi
grep -q "objectstore (dev) did not start on 127.0.0.1:$((STORE + 2300))" "$WORK/err" || fail "no failure line: $(cat "$WORK/err")"
grep -q "cannot open the data folder: permission denied" "$WORK/err" || fail "no log lines: $(cat "$WORK/err")"
echo ok
