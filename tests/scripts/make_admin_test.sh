#!/usr/bin/env bash
# scripts/make_admin.sh on a database of its own with the server's schema:
# it makes the named account (whatever the case of the name) a platform
# administrator and no other, reads DATABASE_URL from a .env above the
# working directory when the environment has none, revokes, and treats a
# name as a value, never as SQL: names that would change more rows, or any
# row, as spliced text change none.
# Usage: make_admin_test.sh <source dir>   (needs DAVREL_TEST_DATABASE_URL)
set -euo pipefail
SRC="$1"
SCRIPT="$SRC/scripts/make_admin.sh"
if [ -z "${DAVREL_TEST_DATABASE_URL:-}" ]; then
  echo "make_admin_test: DAVREL_TEST_DATABASE_URL must be set (scripts/test.sh sets it)" >&2
  exit 77
fi
fail() { echo "FAIL: $*" >&2; exit 1; }

db="davrel_make_admin_$$"
WORK=$(mktemp -d /tmp/davrel-make-admin.XXXXXX)
server_psql() { psql -X -q -v ON_ERROR_STOP=1 "$DAVREL_TEST_DATABASE_URL" "$@" >/dev/null; }
cleanup() {
  server_psql -c "DROP DATABASE IF EXISTS \"$db\" WITH (FORCE)" || true
  rm -rf "$WORK"
}
trap cleanup EXIT
server_psql -c "CREATE DATABASE \"$db\""
url=$(python3 -c 'import sys, urllib.parse as u; p = u.urlsplit(sys.argv[1]); print(u.urlunsplit(p._replace(path="/" + sys.argv[2])))' \
  "$DAVREL_TEST_DATABASE_URL" "$db")
q() { psql -X -q -t -A -v ON_ERROR_STOP=1 "$url" -c "$1"; }
psql -X -q -v ON_ERROR_STOP=1 "$url" -f "$SRC/scripts/sql/timescale_standin.sql" >/dev/null
for m in "$SRC"/migrations/*.sql; do psql -X -q -v ON_ERROR_STOP=1 "$url" -f "$m" >/dev/null; done
for u in Alice bob "x' OR '1'='1" ; do
  q "INSERT INTO users (email, password_hash, display_name, username)
     VALUES (md5(random()::text) || '@example.com', 'h', 'n', \$\$$u\$\$)" >/dev/null
done
admins() { q "SELECT string_agg(username, ',' ORDER BY username) FROM users WHERE is_platform_admin"; }

# The account named, whatever the case of the name, and no other.
DATABASE_URL="$url" bash "$SCRIPT" alice >"$WORK/out" || fail "alice: status $?"
grep -q "Alice is a platform administrator" "$WORK/out" || fail "alice: $(cat "$WORK/out")"
[ "$(admins)" = "Alice" ] || fail "after alice: admins are $(admins)"

# Names are values: none of these matches an account as text, so nothing
# changes (spliced into the SQL, the first two would make everyone an
# administrator, the last would end the statement).
for name in "' OR '1'='1" "bob' OR 'a'='a" "x'; UPDATE users SET is_platform_admin = true; --" ":'name'" 'b\ob' nobody; do
  set +e
  DATABASE_URL="$url" bash "$SCRIPT" "$name" >/dev/null 2>"$WORK/err"
  status=$?
  set -e
  [ "$status" = 1 ] || fail "\"$name\": status $status ($(cat "$WORK/err"))"
  grep -q "no account named" "$WORK/err" || fail "\"$name\": $(cat "$WORK/err")"
  [ "$(admins)" = "Alice" ] || fail "after \"$name\": admins are $(admins)"
done
# A name with a quote in it is matched as it is.
DATABASE_URL="$url" bash "$SCRIPT" "x' or '1'='1" >/dev/null || fail "the quoted name: status $?"
[ "$(admins)" = "Alice,x' OR '1'='1" ] || fail "after the quoted name: admins are $(admins)"

# DATABASE_URL from a .env above the working directory.
mkdir -p "$WORK/deploy/sub"
printf 'PORT=8080\nDATABASE_URL="%s"\n' "$url" >"$WORK/deploy/.env"
(cd "$WORK/deploy/sub" && env -u DATABASE_URL bash "$SCRIPT" BOB >/dev/null) || fail "bob from .env: status $?"
[ "$(admins)" = "Alice,bob,x' OR '1'='1" ] || fail "after bob: admins are $(admins)"

# Revoked.
DATABASE_URL="$url" bash "$SCRIPT" --revoke bob >"$WORK/out" || fail "revoke: status $?"
grep -q "bob is no longer a platform administrator" "$WORK/out" || fail "revoke: $(cat "$WORK/out")"
[ "$(admins)" = "Alice,x' OR '1'='1" ] || fail "after revoking bob: admins are $(admins)"

# No database configured, or no name: usage.
set +e
(cd "$WORK" && env -u DATABASE_URL bash "$SCRIPT" alice >/dev/null 2>&1); [ $? = 2 ] || fail "no DATABASE_URL: not 2"
DATABASE_URL="$url" bash "$SCRIPT" >/dev/null 2>&1; [ $? = 2 ] || fail "no name: not 2"
set -e
echo "make_admin: ok"
