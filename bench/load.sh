#!/usr/bin/env bash
# Load test of the HTTP transport against nginx on the same machine.
#
# Builds bench_frame_server in Release, starts it and an nginx with a private
# configuration on two loopback ports, both with the same number of worker
# threads/processes and answering GET / with the same 64-byte body, then runs
# wrk against each in turn (two rounds), prints both rates and their ratio,
# and stops both servers.
#
# Settings (environment): WORKERS (default 4), DURATION (10s), CONNECTIONS
# (64), FRAME_PORT (55811), NGINX_PORT (55812), BUILD_DIR (build-bench).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=bench/nginx.sh
source "$ROOT/bench/nginx.sh"
BUILD=${BUILD_DIR:-$ROOT/build-bench}
WORKERS=${WORKERS:-4}
DURATION=${DURATION:-10s}
CONNECTIONS=${CONNECTIONS:-64}
FRAME_PORT=${FRAME_PORT:-55811}
NGINX_PORT=${NGINX_PORT:-55812}
WORK=$(mktemp -d /tmp/davrel-load.XXXXXX)
chmod 755 "$WORK"  # nginx workers run as an unprivileged user

for tool in wrk nginx cmake ninja; do
  command -v "$tool" >/dev/null || { echo "missing $tool (apt-get install wrk nginx-light cmake ninja-build)"; exit 1; }
done

cmake -G Ninja -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_CXX_COMPILER=clang++-16 -DCMAKE_C_COMPILER=clang-16 -DDAVREL_BUILD_TESTS=OFF >/dev/null
ninja -C "$BUILD" bench_frame_server >/dev/null

FRAME_PID=""
NGINX_PID=""
cleanup() {
  [ -n "$FRAME_PID" ] && kill "$FRAME_PID" 2>/dev/null || true
  [ -n "$NGINX_PID" ] && kill "$NGINX_PID" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

# nginx: a static file of the same size as the frame server's body.
start_nginx "$WORK" "$NGINX_PORT" "$WORKERS" 64 text/plain

"$BUILD/bench/bench_frame_server" "127.0.0.1:$FRAME_PORT" "$WORKERS" > "$WORK/frame.log" 2>&1 &
FRAME_PID=$!

for port in "$FRAME_PORT" "$NGINX_PORT"; do
  for _ in $(seq 50); do
    curl -sf -o /dev/null "http://127.0.0.1:$port/" && break
    sleep 0.1
  done
  curl -sf -o /dev/null "http://127.0.0.1:$port/" || { echo "server on $port did not come up"; cat "$WORK/frame.log"; exit 1; }
done

rate() {
  wrk -t2 -c"$CONNECTIONS" -d"$DURATION" "http://127.0.0.1:$1/" | awk '/Requests\/sec/ {print $2}'
}

frame_rates=()
nginx_rates=()
for round in 1 2; do
  f=$(rate "$FRAME_PORT")
  n=$(rate "$NGINX_PORT")
  echo "round $round: frame server $f req/s, nginx $n req/s"
  frame_rates+=("$f")
  nginx_rates+=("$n")
done

awk -v f="${frame_rates[*]}" -v n="${nginx_rates[*]}" -v w="$WORKERS" 'BEGIN {
  split(f, fa, " "); split(n, na, " ");
  fs = (fa[1] + fa[2]) / 2; ns = (na[1] + na[2]) / 2;
  printf "workers %d: frame server %.0f req/s, nginx %.0f req/s, ratio %.2f\n", w, fs, ns, fs / ns
}'
