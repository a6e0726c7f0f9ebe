#!/usr/bin/env bash
# scripts/services.sh run on a copy of the scripts (so with its own .local/,
# beside the services the test command itself uses), with port offsets of its
# own:
#   - a port held by a foreign listener: one line naming the service, the
#     port and the offset setting, nothing started, the listener untouched;
#   - scripts/run.sh with ports taken: one line per port, within seconds,
#     before anything is installed or built;
#   - a new offset after that refused start, and again for an existing
#     cluster (even one with a port and asynchronous commits written in its
#     configuration): every service on the new ports, commits synchronous;
#   - our own services running at another offset: refused, not reused;
#   - an object and a session stored before stop and start are served
#     afterwards;
#   - a service that fails to start: the last lines of its log.
# Its three offsets are the first of 2100, 2102, … 2198 (plus
# DAVREL_SERVICE_PORT_OFFSET, so checkouts with offsets 100 apart can run it
# at once) whose ports are all free now and apart from the others'; when
# fewer than three are, it is skipped, naming the ports it found taken.
# Usage: services_test.sh <source dir> <davrel_objectstore binary>
set -euo pipefail
SRC="$1"
export DAVREL_OBJECTSTORE_BIN="$2"
if [ "$(id -u)" -ne 0 ]; then echo "skipped: needs root (PostgreSQL runs as the postgres user)"; exit 77; fi

SHIFT="${DAVREL_SERVICE_PORT_OFFSET:-0}"
# The dev profile's base ports: PostgreSQL, Redis, NATS, store master, volume,
# the server of scripts/run.sh.
PG=5433 REDIS=6380 NATS=4223 STORE=8333 VOLUME=8334 SERVER=8080
# Three offsets whose ports are free: each port must take a bind on
# 127.0.0.1 (as the services bind), which fails while anything listens on it
# there or on every address. Prints them, or "not found: " and why.
pick_offsets() {
  python3 - "$((2100 + SHIFT))" "$PG" "$REDIS" "$NATS" "$STORE" "$VOLUME" "$SERVER" <<'PY'
import socket, sys
first, base = int(sys.argv[1]), [int(p) for p in sys.argv[2:]]
def free(port):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        s.bind(("127.0.0.1", port))
        return True
    except OSError:
        return False
    finally:
        s.close()
chosen, held, taken = [], set(), set()
# Even steps: an offset 1 apart would give one offset's store master the
# other's volume port.
for offset in range(first, min(first + 100, 57001), 2):  # services.sh takes up to 57000
    ports = {offset + b for b in base}
    if ports & held:
        continue
    busy = {p for p in ports if not free(p)}
    taken |= busy
    if busy:
        continue
    chosen.append(offset)
    held |= ports
    if len(chosen) == 3:
        print(*chosen)
        sys.exit(0)
print("not found: " + ("ports taken: " + " ".join(map(str, sorted(taken))) if taken else "offsets past 57000"))
PY
}
picked=$(pick_offsets)
if [[ "$picked" == "not found: "* ]]; then
  echo "skipped: no three offsets from $((2100 + SHIFT)) to $((2198 + SHIFT)) with every port free (${picked#not found: })"
  exit 77
fi
read -r O1 O2 O3 <<<"$picked"

WORK=$(mktemp -d /tmp/davrel-services-test.XXXXXX)
mkdir -p "$WORK/scripts"
cp -r "$SRC/scripts/services.sh" "$SRC/scripts/run.sh" "$SRC/scripts/local_env.sh" "$SRC/scripts/setup.sh" "$SRC/scripts/build.sh" \
  "$SRC/scripts/sql" "$WORK/scripts/"
LISTENERS=()
cleanup() {
  for o in "$O1" "$O2" "$O3"; do svc "$o" stop >/dev/null 2>&1 || true; done
  for pid in "${LISTENERS[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$WORK" "/var/tmp/davrel-$(echo -n "$WORK" | md5sum | cut -c1-8)-dev"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

svc() { DAVREL_SERVICE_PORT_OFFSET="$1" bash "$WORK/scripts/services.sh" "$2" dev; }
pg_ready() { /usr/lib/postgresql/15/bin/pg_isready -q -h 127.0.0.1 -p "$1"; }
redis_ping() { timeout 5 bash -c "exec 3<>/dev/tcp/127.0.0.1/$1; printf 'PING\r\n' >&3; head -c5 <&3" 2>/dev/null; }
nats_info() { timeout 5 bash -c "exec 3<>/dev/tcp/127.0.0.1/$1; head -c4 <&3" 2>/dev/null; }
listening() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
# A foreign listener on a port; sets LISTENER to its pid.
listen_on() {
  python3 -c '
import socket, sys, time
s = socket.socket(); s.bind(("127.0.0.1", int(sys.argv[1]))); s.listen()
print("ready", flush=True); time.sleep(600)' "$1" >"$WORK/listener.$1" &
  LISTENER=$!
  LISTENERS+=("$LISTENER")
  for _ in $(seq 1 100); do grep -q ready "$WORK/listener.$1" && return; sleep 0.05; done
  fail "no listener on $1"
}

# 1. A foreign listener on the Redis port of the first offset.
listen_on $((REDIS + O1))
if svc "$O1" start 2>"$WORK/err" >/dev/null; then fail "started beside a foreign listener"; fi
[ "$(wc -l <"$WORK/err")" = 1 ] || fail "expected one line, got: $(cat "$WORK/err")"
for word in redis "$((REDIS + O1))" DAVREL_SERVICE_PORT_OFFSET "pid $LISTENER"; do
  grep -qF "$word" "$WORK/err" || fail "refusal does not name $word: $(cat "$WORK/err")"
done
kill -0 "$LISTENER" || fail "the foreign listener was stopped"
! listening $((PG + O1)) && ! listening $((STORE + O1)) || fail "a service started despite the refusal"
[ "$(svc "$O1" status | grep -c stopped)" = 4 ] || fail "status after the refusal: $(svc "$O1" status)"

# 1b. The run command meets the same taken port, and the server's, before it
# installs or builds anything: one line for each, within seconds.
listen_on $((SERVER + O1))
started=$(date +%s)
if DAVREL_SERVICE_PORT_OFFSET="$O1" timeout 120 bash "$WORK/scripts/run.sh" >"$WORK/out" 2>"$WORK/err"; then
  fail "run.sh went on with its ports taken"
fi
(( $(date +%s) - started <= 15 )) || fail "run.sh took $(( $(date +%s) - started )) s to refuse"
[ "$(wc -l <"$WORK/err")" = 2 ] || fail "expected two lines, got: $(cat "$WORK/err")"
grep -q "cannot start redis (dev): port $((REDIS + O1)) " "$WORK/err" || fail "no redis line: $(cat "$WORK/err")"
grep -q "cannot start the server: port $((SERVER + O1)) " "$WORK/err" || fail "no server line: $(cat "$WORK/err")"
[ ! -s "$WORK/out" ] && [ ! -e "$WORK/build" ] || fail "run.sh set up or built: $(cat "$WORK/out")"

# 2. The documented way out: another offset.
svc "$O2" start >/dev/null 2>"$WORK/err" || fail "start at offset $O2: $(cat "$WORK/err")"
pg_ready $((PG + O2)) || fail "PostgreSQL not on $((PG + O2))"
[ "$(redis_ping $((REDIS + O2)))" = "+PONG" ] || fail "Redis not on $((REDIS + O2))"
[ "$(nats_info $((NATS + O2)))" = "INFO" ] || fail "NATS not on $((NATS + O2))"
listening $((VOLUME + O2)) || fail "store volume not on $((VOLUME + O2))"
svc "$O2" start >/dev/null 2>&1 || fail "a second start of running services failed"

# 3. An object and a session written now must outlive a stop and start.
head -c 100000 /dev/urandom >"$WORK/avatar"
fid=$(curl -sf "http://127.0.0.1:$((STORE + O2))/dir/assign" | python3 -c 'import json,sys; print(json.load(sys.stdin)["fid"])')
curl -sf -o /dev/null -F "file=@$WORK/avatar;type=image/webp;filename=a.webp" "http://127.0.0.1:$((VOLUME + O2))/$fid" ||
  fail "upload"
session="session:$(cat /proc/sys/kernel/random/uuid)"
[ "$(redis-cli -p $((REDIS + O2)) SET "$session" '{"user_id":"u1"}' EX 3600)" = OK ] || fail "session write"

# 4. Our own services, running at offset $O2, are not reused at $O3.
if svc "$O3" start 2>"$WORK/err" >/dev/null; then fail "started while running at another offset"; fi
grep -q "postgresql (dev) of this checkout runs on port $((PG + O2)), started with another DAVREL_SERVICE_PORT_OFFSET" \
  "$WORK/err" || fail "refusal at another offset: $(cat "$WORK/err")"

# 5. The existing cluster moves with the offset, even with a port of its own
# in its configuration, and commits synchronously although the configuration
# says otherwise (as clusters made by earlier scripts have both).
svc "$O2" stop
conf=$(find "$WORK/.local/dev" "/var/tmp/davrel-$(echo -n "$WORK" | md5sum | cut -c1-8)-dev" -name postgresql.conf 2>/dev/null | head -n1 || true)
[ -n "$conf" ] || fail "no cluster configuration"
if grep -q '^port' "$conf"; then fail "the port was written into the configuration"; fi
grep -q '^synchronous_commit' "$conf" && fail "synchronous_commit was written into the configuration"
printf 'port = %s\nsynchronous_commit = off\n' $((PG + O2)) >>"$conf"
svc "$O3" start >/dev/null 2>"$WORK/err" || fail "start at offset $O3: $(cat "$WORK/err")"
pg_ready $((PG + O3)) || fail "PostgreSQL did not move to $((PG + O3))"
! pg_ready $((PG + O2)) || fail "PostgreSQL still on $((PG + O2))"
[ "$(redis_ping $((REDIS + O3)))" = "+PONG" ] || fail "Redis not on $((REDIS + O3))"
curl -sf -o "$WORK/back" "http://127.0.0.1:$((STORE + O3))/$fid" || fail "object lost across stop and start"
cmp -s "$WORK/avatar" "$WORK/back" || fail "object changed across stop and start"
[ "$(redis-cli -p $((REDIS + O3)) GET "$session")" = '{"user_id":"u1"}' ] || fail "session lost across stop and start"
ttl=$(redis-cli -p $((REDIS + O3)) TTL "$session")
(( ttl > 3000 && ttl <= 3600 )) || fail "session expiry after restart: $ttl"
commit=$(PGPASSWORD=davrel /usr/lib/postgresql/15/bin/psql -h 127.0.0.1 -p $((PG + O3)) -U davrel -d davrel -qAt \
  -c 'SHOW synchronous_commit')
[ "$commit" = on ] || fail "the dev cluster commits with synchronous_commit=$commit"
status=$(svc "$O3" status)
grep -q "postgresql: running on 127.0.0.1:$((PG + O3))" <<<"$status" || fail "status: $status"

# 6. A service that does not come up shows why.
svc "$O3" stop
printf '#!/bin/sh\necho "starting"\necho "cannot open the data folder: permission denied" >&2\nexit 3\n' >"$WORK/broken"
chmod +x "$WORK/broken"
if DAVREL_OBJECTSTORE_BIN="$WORK/broken" svc "$O3" start >/dev/null 2>"$WORK/err"; then fail "a failed start succeeded"; fi
grep -q "objectstore (dev) did not start on 127.0.0.1:$((STORE + O3))" "$WORK/err" || fail "no failure line: $(cat "$WORK/err")"
grep -q "cannot open the data folder: permission denied" "$WORK/err" || fail "no log lines: $(cat "$WORK/err")"
echo ok
