#!/usr/bin/env bash
# Clients that make the server hold memory and take nothing (memory_pressure.py):
#   h2      40 HTTP/2 connections, window 0, 100 streams of the largest public
#           page each
#   h1      500 HTTP/1.1 connections that ask for that page and never read
#   bodies  500 HTTP/1.1 connections with a stalled 2 MiB login body
# each against a fresh server, with /health asked every quarter second by
# another client; the h1 row also against nginx serving a static body of the
# page's size, side by side. The page: a user's 100 posts of 10,000 U+0001
# characters (each written as \u0001 in JSON, 6 MB in all). See bench_env.sh
# for the settings; SCENARIOS picks rows (default "h2 h1 bodies").
set -euo pipefail
source "$(dirname "$0")/bench_env.sh"
bench_setup
here=$(cd "$(dirname "$0")" && pwd)
ulimit -n 8192

# The author of the page.
name="press$(date +%s%N | tail -c 10)"
reply=$(curl -sf -H 'content-type: application/json' \
  -d "{\"email\":\"$name@example.com\",\"password\":\"bench-password-1\",\"username\":\"$name\",\"display_name\":\"Bench\"}" \
  "$SERVER_URL/api/v1/auth/register")
token=$(python3 -c 'import json,sys; print(json.load(sys.stdin)["access_token"])' <<<"$reply")
post=$(python3 -c 'import json; print(json.dumps({"content": "\u0001" * 10000}))')
for _ in $(seq 100); do
  curl -sf -o /dev/null -H "authorization: Bearer $token" -H 'content-type: application/json' \
    -d "$post" "$SERVER_URL/api/v1/social/posts"
done
page="/api/v1/social/$name/posts?limit=100"
size=$(curl -sf "$SERVER_URL$page" | wc -c)
echo "page: $page, $size bytes"

port=$((SERVER_PORT + 20))
fresh=""
fresh_nginx=""
stop_fresh() {
  # Only the fresh ones are waited for here; the shared server is stopped
  # (and waited for) by bench_teardown.
  [ -n "$fresh" ] && kill "$fresh" 2>/dev/null && wait "$fresh" 2>/dev/null
  [ -n "$fresh_nginx" ] && kill "$fresh_nginx" 2>/dev/null && wait "$fresh_nginx" 2>/dev/null
  bench_teardown
}
trap stop_fresh EXIT

for scenario in ${SCENARIOS:-h2 h1 bodies}; do
  start_server "$port"
  fresh=$STARTED_PID
  curl -sf -o /dev/null "http://127.0.0.1:$port$page"
  target=$page
  [ "$scenario" = bodies ] && target=/api/v1/auth/login
  echo "server $(python3 "$here/memory_pressure.py" "$scenario" "$port" "$target" "$fresh")"
  kill "$fresh"; wait "$fresh" 2>/dev/null || true; fresh=""
  if [ "$scenario" = h1 ]; then
    mkdir -p "$BENCH_WORK/nginx-pressure"
    start_nginx "$BENCH_WORK/nginx-pressure" $((port + 1)) "$(nproc)" "$size" application/json >/dev/null 2>&1
    fresh_nginx=$NGINX_PID
    curl -sf -o /dev/null "http://127.0.0.1:$((port + 1))/" --retry 50 --retry-connrefused --retry-delay 0
    # nginx has no /health: the watcher's requests get 404 and count as failed.
    echo "nginx  $(python3 "$here/memory_pressure.py" h1 $((port + 1)) / $(pgrep -P "$fresh_nginx" | tr '\n' ' '))"
    kill "$fresh_nginx"; wait "$fresh_nginx" 2>/dev/null || true; fresh_nginx=""
  fi
done
