#!/usr/bin/env bash
# Checks the ports, sets up, builds the server and the object-store stand-in,
# starts the local services of the "dev" profile and runs the server against
# them.
#
# The server gets this profile's service URLs and port (8080 plus
# DAVREL_SERVICE_PORT_OFFSET; PORT in the environment wins) in its
# environment, which wins over .env; a .env made here from .env.example
# carries the same values, so the server run by hand finds the same services.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
cd "$ROOT"

declare -A profile
env_lines="$(bash scripts/services.sh env dev)"  # also refuses a malformed offset
while IFS='=' read -r key value; do profile[$key]=$value; done <<<"$env_lines"
[ -z "${PORT:-}" ] || profile[PORT]=$PORT

# True when something listens on the server's port.
server_port_held() { (exec 3<>"/dev/tcp/127.0.0.1/${profile[PORT]}") 2>/dev/null; }
server_port_refusal() {
  echo "run: cannot start the server: port ${profile[PORT]} on 127.0.0.1 is held by another process; set" \
       "DAVREL_SERVICE_PORT_OFFSET (now ${DAVREL_SERVICE_PORT_OFFSET:-0}) or PORT" >&2
}

# The ports first, before the packages and the build: a port that is taken
# ends the run in seconds, one line per port, and not after a first build.
ports_free=1
bash scripts/services.sh check dev || ports_free=
if server_port_held; then server_port_refusal; ports_free=; fi
[ -n "$ports_free" ] || exit 1

bash scripts/setup.sh
bash scripts/build.sh "$ROOT/build" davrel_server davrel_objectstore
bash scripts/services.sh start dev

mask() { sed -E 's#(://[^:/@]*):[^@/]*@#\1:***@#'; }

if [ ! -f .env ]; then
  values=()
  for key in "${!profile[@]}"; do values+=("$key=${profile[$key]}"); done
  {
    echo "# Made by scripts/run.sh from .env.example for DAVREL_SERVICE_PORT_OFFSET=${DAVREL_SERVICE_PORT_OFFSET:-0}."
    bash scripts/local_env.sh "${values[@]}"
  } >.env
  echo "run: wrote .env from .env.example with the ports of this checkout's services and CHAT_DOMAIN empty" \
       "(a host-only session cookie, which a browser at http://localhost keeps)"
else
  # A chat domain makes the session cookie that domain's, which a browser at
  # http://localhost drops: say so, but leave the choice to .env.
  chat="$(grep -E '^CHAT_DOMAIN=' .env | tail -n1 | cut -d= -f2- || true)"
  if [ -n "$chat" ] && [ -z "${CHAT_DOMAIN+set}" ]; then
    echo "run: .env sets CHAT_DOMAIN=$chat: a browser at http://localhost:${profile[PORT]} will not keep the" \
         "session cookie; leave CHAT_DOMAIN empty for local use"
  fi
  # The environment wins over .env: say so where they differ.
  for key in "${!profile[@]}"; do
    given="$(grep -E "^$key=" .env | tail -n1 | cut -d= -f2- || true)"
    if [ -n "$given" ] && [ "$given" != "${profile[$key]}" ]; then
      echo "run: .env sets $key=$(mask <<<"$given"); this run uses $(mask <<<"${profile[$key]}")"
    fi
  done
fi

for key in "${!profile[@]}"; do export "$key=${profile[$key]}"; done
# Taken while the build ran?
if server_port_held; then server_port_refusal; exit 1; fi
echo "run: server on port $PORT with the dev services (DAVREL_SERVICE_PORT_OFFSET=${DAVREL_SERVICE_PORT_OFFSET:-0})"
exec "$ROOT/build/davrel_server"
