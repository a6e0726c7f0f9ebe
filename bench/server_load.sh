#!/usr/bin/env bash
# Load test of the whole request frame (router, cross-origin layer, request
# spans) against nginx on the same machine.
#
# Builds the server in Release, starts the local services (dev profile) and
# the server with the request spans filtered out (DAVREL_LOG=davrel_server=info,
# as in production), and an nginx with as many worker processes as the server
# has worker threads (one per core) answering a static body of the size of
# the server's answer. Then runs wrk, alternating, against GET /health, a 404
# path and nginx, two rounds, and prints the rates and ratios.
#
# Settings (environment): DURATION (10s), CONNECTIONS (64), SERVER_PORT
# (55821), NGINX_PORT (55822), BUILD_DIR (build-bench).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=bench/nginx.sh
source "$ROOT/bench/nginx.sh"
BUILD=${BUILD_DIR:-$ROOT/build-bench}
DURATION=${DURATION:-10s}
CONNECTIONS=${CONNECTIONS:-64}
SERVER_PORT=${SERVER_PORT:-55821}
NGINX_PORT=${NGINX_PORT:-55822}
WORKERS=$(nproc)
WORK=$(mktemp -d /tmp/davrel-server-load.XXXXXX)
chmod 755 "$WORK"

cmake -G Ninja -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_CXX_COMPILER=clang++-16 -DCMAKE_C_COMPILER=clang-16 -DDAVREL_BUILD_TESTS=OFF >/dev/null
ninja -C "$BUILD" davrel_server >/dev/null
bash "$ROOT/scripts/services.sh" start dev

SERVER_PID=""
NGINX_PID=""
cleanup() {
  [ -n "$SERVER_PID" ] && kill "$SERVER_PID" 2>/dev/null || true
  [ -n "$NGINX_PID" ] && kill "$NGINX_PID" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

eval "$(bash "$ROOT/scripts/services.sh" env dev | sed 's/^/export /')"
(cd "$WORK" && HOST=127.0.0.1 PORT=$SERVER_PORT NO_COLOR=1 DAVREL_LOG=davrel_server=info \
  exec "$BUILD/davrel_server") >"$WORK/server.log" 2>&1 &
SERVER_PID=$!

BODY_SIZE=$(curl -sf "http://127.0.0.1:$SERVER_PORT/health" --retry 50 --retry-connrefused --retry-delay 0 | wc -c)
start_nginx "$WORK" "$NGINX_PORT" "$WORKERS" "$BODY_SIZE" application/json
curl -sf -o /dev/null "http://127.0.0.1:$NGINX_PORT/" --retry 50 --retry-connrefused --retry-delay 0

rate() {
  wrk -t2 -c"$CONNECTIONS" -d"$DURATION" "$1" | awk '/Requests\/sec/ {print $2}'
}

declare -a health notfound nginx
for round in 1 2; do
  h=$(rate "http://127.0.0.1:$SERVER_PORT/health")
  f=$(rate "http://127.0.0.1:$SERVER_PORT/no/such/path")
  n=$(rate "http://127.0.0.1:$NGINX_PORT/")
  echo "round $round: /health $h req/s, 404 $f req/s, nginx $n req/s"
  health+=("$h"); notfound+=("$f"); nginx+=("$n")
done

awk -v h="${health[*]}" -v f="${notfound[*]}" -v n="${nginx[*]}" -v w="$WORKERS" 'BEGIN {
  split(h, ha, " "); split(f, fa, " "); split(n, na, " ");
  hs = (ha[1] + ha[2]) / 2; fs = (fa[1] + fa[2]) / 2; ns = (na[1] + na[2]) / 2;
  printf "workers %d: /health %.0f req/s (%.2f of nginx), 404 %.0f req/s (%.2f of nginx), nginx %.0f req/s\n",
         w, hs, hs / ns, fs, fs / ns, ns
}'
