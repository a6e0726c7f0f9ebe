#!/usr/bin/env bash
# Installs the npm packages of package.json (the API browser page, compiled
# into the server, and the schemas the tests use) exactly as
# package-lock.json pins them. Idempotent: does nothing when node_modules/
# already matches the lockfile. Installs Debian's npm when it is missing.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

if ! command -v npm >/dev/null 2>&1; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "npm_setup: npm is missing and installing it needs root (apt-get install npm)" >&2
    exit 1
  fi
  echo "npm_setup: installing npm"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends npm >/dev/null
fi

# The digest of the lockfile that node_modules/ was installed from.
stamp=node_modules/.davrel-lock.sha256
want=$(sha256sum package-lock.json | cut -d' ' -f1)
if [ -d node_modules ] && [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ]; then
  exit 0
fi

echo "npm_setup: installing the npm packages of package-lock.json"
# --ignore-scripts: nothing from the registry runs on this machine.
npm ci --ignore-scripts --no-audit --no-fund --loglevel=error
echo "$want" >"$stamp"
