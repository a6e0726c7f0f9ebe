#!/usr/bin/env bash
# Resident memory per idle keep-alive connection (each has served one
# request), COUNT connections (2000): a fresh server against a fresh nginx
# (as many workers as the server has I/O threads), so that neither reuses
# memory freed by an earlier round. See bench_env.sh for the settings.
set -euo pipefail
source "$(dirname "$0")/bench_env.sh"
bench_setup
bench_nginx
count=${COUNT:-2000}
here=$(cd "$(dirname "$0")" && pwd)
port=$((SERVER_PORT + 10))
nport=$((${NGINX_PORT:-55822} + 10))
fresh_server=""
fresh_nginx=""
stop_fresh() {
  [ -n "$fresh_server" ] && kill "$fresh_server" 2>/dev/null
  [ -n "$fresh_nginx" ] && kill "$fresh_nginx" 2>/dev/null
  wait $fresh_server $fresh_nginx 2>/dev/null || true
  bench_teardown
}
trap stop_fresh EXIT
start_server "$port"
fresh_server=$STARTED_PID
curl -s -o /dev/null "http://127.0.0.1:$port/no/such/path"
mkdir -p "$BENCH_WORK/nginx-fresh"
shared_nginx=$NGINX_PID
start_nginx "$BENCH_WORK/nginx-fresh" "$nport" "$(nproc)" "$BENCH_NGINX_SIZE" application/json >/dev/null 2>&1
fresh_nginx=$NGINX_PID
NGINX_PID=$shared_nginx
curl -sf -o /dev/null "http://127.0.0.1:$nport/" --retry 50 --retry-connrefused --retry-delay 0
sleep 0.5
server=$(python3 "$here/idle_connections.py" "$port" /no/such/path "$count" "$fresh_server")
reference=$(python3 "$here/idle_connections.py" "$nport" / "$count" $(pgrep -P "$fresh_nginx" | tr '\n' ' '))
print_row "memory per idle keep-alive connection vs nginx" "$server" "$reference" "bytes"
