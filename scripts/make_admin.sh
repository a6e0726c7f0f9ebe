#!/usr/bin/env bash
# Makes the account named <username> a platform administrator (or, with
# --revoke, no longer one), on the database the server is configured with:
# DATABASE_URL from the environment, else from the first .env found in the
# working directory or a parent, as the server reads it. The name is
# matched as sign-up matches it, whatever its case. The first administrator
# is made so, with a shell on a machine that may reach the database;
# administrators name others the same way.
# Usage: scripts/make_admin.sh [--revoke] <username>
# Exit status: 0 done, 1 no such account, 2 usage or no DATABASE_URL, other:
# psql's.
set -euo pipefail

grant=true
if [ "${1:-}" = "--revoke" ]; then
  grant=false
  shift
fi
if [ $# -ne 1 ] || [ -z "$1" ]; then
  echo "usage: $0 [--revoke] <username>" >&2
  exit 2
fi
name="$1"

url="${DATABASE_URL:-}"
if [ -z "$url" ]; then
  dir="$PWD"
  while :; do
    if [ -f "$dir/.env" ]; then
      # The last DATABASE_URL line, without surrounding quotes.
      url=$(sed -nE 's/^[[:space:]]*(export[[:space:]]+)?DATABASE_URL[[:space:]]*=[[:space:]]*//p' "$dir/.env" | tail -n 1)
      url="${url%\"}"; url="${url#\"}"; url="${url%\'}"; url="${url#\'}"
      break
    fi
    [ "$dir" = / ] && break
    dir=$(dirname "$dir")
  done
fi
if [ -z "$url" ]; then
  echo "make_admin: DATABASE_URL is not set, in the environment or in a .env" >&2
  exit 2
fi

# The name goes to the server as a quoted literal (:'name'), never spliced
# into the statement's text.
changed=$(psql -X -q -t -A -v ON_ERROR_STOP=1 -v name="$name" -v grant="$grant" "$url" <<'SQL'
UPDATE users SET is_platform_admin = :'grant'::boolean
 WHERE LOWER(username) = LOWER(:'name')
RETURNING username;
SQL
)
if [ -z "$changed" ]; then
  echo "make_admin: no account named \"$name\"" >&2
  exit 1
fi
if [ "$grant" = true ]; then
  echo "make_admin: $changed is a platform administrator"
else
  echo "make_admin: $changed is no longer a platform administrator"
fi
