#!/usr/bin/env bash
# Resident memory per idle keep-alive connection (each has served one
# request) of the server against nginx's workers, COUNT connections (2000).
# See bench_env.sh for the settings.
set -euo pipefail
source "$(dirname "$0")/bench_env.sh"
bench_setup
bench_nginx
count=${COUNT:-2000}
ulimit -n $((count + 1024)) 2>/dev/null || true
here=$(dirname "$0")
server=$(python3 "$here/idle_connections.py" "$SERVER_PORT" /no/such/path "$count" "$SERVER_PID")
reference=$(python3 "$here/idle_connections.py" "${NGINX_PORT:-55822}" / "$count" $(nginx_workers))
print_row "memory per idle keep-alive connection vs nginx" "$server" "$reference" "bytes"
