#!/usr/bin/env bash
# Prints the .env of a local run: .env.example with the values given as
# KEY=VALUE arguments (the services' URLs and the port, from scripts/run.sh)
# and the local values below in place of the file's.
#
# .env.example keeps the production meaning of CHAT_DOMAIN; a local server
# is reached as http://localhost, where a session cookie for the chat domain
# is dropped by the browser. Left empty, the cookie is host-only and the
# server's own pages may use it.
# Usage: local_env.sh [KEY=VALUE]...
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

declare -A value=([CHAT_DOMAIN]="")
for arg in "$@"; do
  [[ "$arg" == *=* ]] || { echo "local_env: not KEY=VALUE: $arg" >&2; exit 2; }
  value[${arg%%=*}]=${arg#*=}
done

while IFS= read -r line; do
  key="${line%%=*}"
  if [[ "$line" == *=* && "$key" != \#* && -n "${value[$key]+set}" ]]; then
    [ "$key" != CHAT_DOMAIN ] || [ -n "${value[$key]}" ] ||
      echo "# Empty for a local run: the session cookie is then host-only, kept by a browser at http://localhost."
    echo "$key=${value[$key]}"
  else
    echo "$line"
  fi
done <"$root/.env.example"
