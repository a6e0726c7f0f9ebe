#!/usr/bin/env bash
# The object-store stand-in with a data folder, as a process: objects written
# before it is killed (without warning) read back byte for byte after a new
# start; a deletion stays deleted; what an interrupted write left aside never
# appears; an upload past the bound is refused and leaves nothing behind;
# new ids never reuse an old one.
# Usage: objectstore_restart_test.sh <davrel_objectstore binary>
set -euo pipefail
BIN="$1"
WORK=$(mktemp -d /tmp/davrel-objectstore-test.XXXXXX)
PID=
cleanup() {
  [ -z "$PID" ] || kill "$PID" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

MASTER= VOLUME=
# Starts the stand-in on free ports; sets PID, MASTER and VOLUME.
start() {
  "$BIN" --master 127.0.0.1:0 --volume 127.0.0.1:0 --data "$WORK/data" --max-mib 1 "$@" >"$WORK/out" 2>"$WORK/err" &
  PID=$!
  # Up to 20 s: on a machine busy with other suites a start takes seconds.
  for _ in $(seq 1 400); do
    if grep -q 'volume port' "$WORK/out"; then break; fi
    kill -0 "$PID" 2>/dev/null || fail "did not start: $(cat "$WORK/err")"
    sleep 0.05
  done
  MASTER=$(sed -nE 's#.*master (http://[0-9.]+:[0-9]+),.*#\1#p' "$WORK/out")
  VOLUME="127.0.0.1:$(sed -nE 's#.*volume port ([0-9]+).*#\1#p' "$WORK/out")"
  [ -n "$MASTER" ] && [ "$VOLUME" != "127.0.0.1:" ] || fail "no ports in: $(cat "$WORK/out")"
}
crash() { kill -9 "$PID"; wait "$PID" 2>/dev/null || true; PID=; }
fid_of() { python3 -c 'import json,sys; print(json.load(sys.stdin)["fid"])'; }
assign() { curl -sf "$MASTER/dir/assign" | fid_of; }
upload() {  # fid file type name → HTTP status
  curl -s -o "$WORK/upload.out" -w '%{http_code}' -F "file=@$2;type=$3;filename=$4" "http://$VOLUME/$1"
}

start
head -c 300000 /dev/urandom >"$WORK/photo"
printf 'second object\n' >"$WORK/note"
f1=$(assign); f2=$(assign); f3=$(assign)
[ "$(upload "$f1" "$WORK/photo" image/png avatar.png)" = 201 ] || fail "upload 1: $(cat "$WORK/upload.out")"
[ "$(upload "$f2" "$WORK/note" text/plain note.txt)" = 201 ] || fail "upload 2"
[ "$(upload "$f3" "$WORK/note" text/plain gone.txt)" = 201 ] || fail "upload 3"
[ "$(curl -s -o /dev/null -w '%{http_code}' -X DELETE "$MASTER/$f3")" = 202 ] || fail "delete"
# Larger than the 1 MiB bound.
head -c 1200000 /dev/zero >"$WORK/big"
f4=$(assign)
[ "$(upload "$f4" "$WORK/big" application/octet-stream big.bin)" = 507 ] || fail "upload past the bound was not refused"
# A write the process never finished: only in the folder for writes aside.
printf 'half' >"$WORK/data/incoming/1,ffff00000000.123"
crash

start
curl -sf -D "$WORK/headers" "$MASTER/$f1" -o "$WORK/back" || fail "object 1 not served after the restart"
cmp -s "$WORK/photo" "$WORK/back" || fail "object 1 changed across the restart"
grep -qi '^content-type: image/png' "$WORK/headers" || fail "content type lost: $(cat "$WORK/headers")"
grep -qi 'filename="avatar.png"' "$WORK/headers" || fail "file name lost"
[ "$(curl -sf "http://$VOLUME/$f2")" = "second object" ] || fail "object 2 not served by the volume port"
[ "$(curl -s -o /dev/null -w '%{http_code}' "$MASTER/$f3")" = 404 ] || fail "deleted object came back"
[ "$(curl -s -o /dev/null -w '%{http_code}' "$MASTER/$f4")" = 404 ] || fail "refused upload was kept"
[ -z "$(ls "$WORK/data/incoming")" ] || fail "leftover write not cleared: $(ls "$WORK/data/incoming")"
stats=$(curl -sf "$MASTER/__control/stats")
[ "$stats" = "{\"objects\":2,\"bytes\":$((300000 + 14))}" ] || fail "stats after the restart: $stats"
# Ids handed out after the restart continue after the stored ones.
key() { local f="${1#*,}"; echo $((16#${f:0:${#f}-8})); }
f5=$(assign)
[ "$(key "$f5")" -gt "$(key "$f2")" ] || fail "new id $f5 does not follow $f2"
# The bound counts what was on disk before the restart.
head -c 800000 /dev/zero >"$WORK/mid"
[ "$(upload "$f5" "$WORK/mid" application/octet-stream mid.bin)" = 507 ] || fail "bound ignores the stored bytes"
echo "ok"
