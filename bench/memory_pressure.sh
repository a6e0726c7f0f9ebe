#!/usr/bin/env bash
# Hostile clients that make the server hold memory (memory_pressure.py), each
# row against a fresh server. SCENARIOS picks the rows (default "h2 h1
# bodies"):
#   h2             40 HTTP/2 connections, window 0, 100 streams of the posts
#                  page each
#   h2big          the same on the badge page; h2big160 with 160 connections
#   h2huge         40 x 100 such streams of the double badge page
#   h2trickle      3 HTTP/2 connections reading the badge page at 2 bytes/s
#                  (window 0, then WINDOW_UPDATE 1 on stream and connection
#                  every 0.5 s); h2trickle6: 12 on the posts page;
#                  h2trickle600k: 20 x 100 streams of the small posts page
#   h1             500 HTTP/1.1 connections that ask for the posts page and
#                  never read; h1k: 1,000 of them; h1steady: 30 new ones a
#                  second for the whole hold
#   bodies         500 HTTP/1.1 connections with a stalled 2 MiB login body
#   combined       h2trickle, h2trickle6, h2big, h1 and h1steady at once
#   linkstall      1,000 link previews in flight of a local host that accepts
#                  and never answers (the server started with
#                  LINK_PREVIEW_ALLOW_NETWORKS=127.0.0.1/32 for that row only)
# Beside every row: GET /health and GET /api/v1/auth/me (a signed-in account's
# bearer token) every quarter second, and two honest readers taking the posts
# page at 100 KiB/s, one over HTTP/1.1 and one over HTTP/2, checked for every
# byte; after the hold, the server's RSS for 60 s against where it started
# (the goal: within HTTP_MEMORY_BUDGET_BYTES of it). Each row prints its
# clients' details and one summary line. The h1 row also runs against nginx
# serving a static body of the posts page's size, side by side (no honest
# clients there).
#
# The pages, all public, built once per run in the dev database:
#   posts         a user's 100 posts of 10,000 U+0001 characters (each
#                 written as \u0001 in JSON, 6 MB in all)
#   small posts   the same page with limit=10 (600 KB)
#   badge         a user's badges: 1,000 with descriptions of 4,000 U+0001
#                 characters (about 25 MB), made and awarded in a public
#                 vantle of the user's own (memory_pressure_pages.py)
#   double badge  another member awarded 2,000 such badges (about 50 MB)
# HOLD_SECONDS (15) and RECOVER_SECONDS (60) set the phases, COUNT and
# STREAMS the single-client rows' numbers; see bench_env.sh for the rest.
# Example: SCENARIOS="h2trickle linkstall" HOLD_SECONDS=5 bench/memory_pressure.sh
set -euo pipefail
source "$(dirname "$0")/bench_env.sh"
bench_setup
here=$(cd "$(dirname "$0")" && pwd)
ulimit -n 8192
scenarios=${SCENARIOS:-h2 h1 bodies}

register() {
  curl -sf -H 'content-type: application/json' \
    -d "{\"email\":\"$1@example.com\",\"password\":\"bench-password-1\",\"username\":\"$1\",\"display_name\":\"Bench\"}" \
    "$SERVER_URL/api/v1/auth/register"
}
# A fresh access token (they last 15 minutes; a full run takes longer).
sign_in() {
  curl -sf -H 'content-type: application/json' \
    -d "{\"email\":\"$2@example.com\",\"password\":\"bench-password-1\"}" "http://127.0.0.1:$1/api/v1/auth/login" |
    python3 -c 'import json,sys; print(json.load(sys.stdin)["access_token"])'
}

# The author of the posts page, and an honest account for the record route.
stamp=$(date +%s%N | tail -c 10)
name="press$stamp"
honest="honest$stamp"
token=$(register "$name" | python3 -c 'import json,sys; print(json.load(sys.stdin)["access_token"])')
register "$honest" >/dev/null
post=$(python3 -c 'import json; print(json.dumps({"content": "\u0001" * 10000}))')
for _ in $(seq 100); do
  curl -sf -o /dev/null -H "authorization: Bearer $token" -H 'content-type: application/json' \
    -d "$post" "$SERVER_URL/api/v1/social/posts"
done
page="/api/v1/social/$name/posts?limit=100"
export PAGE_POSTS=$page PAGE_SMALL="/api/v1/social/$name/posts?limit=10"
size=$(curl -sf "$SERVER_URL$page" | wc -c)
echo "page: $page, $size bytes"
echo "page: $PAGE_SMALL, $(curl -sf "$SERVER_URL$PAGE_SMALL" | wc -c) bytes"

# The badge pages, only when a row needs them (a thousand or two requests).
case " $scenarios " in
  *" h2huge "*) eval "$(BADGES_DOUBLE=1 python3 "$here/memory_pressure_pages.py" "$SERVER_PORT" 1000)" ;;
  *" h2trickle "*|*" h2big"*|*" combined "*) eval "$(python3 "$here/memory_pressure_pages.py" "$SERVER_PORT" 1000)" ;;
esac
for p in ${PAGE_BADGES:-} ${PAGE_BADGES_DOUBLE:-}; do
  echo "page: $p, $(curl -sf "$SERVER_URL$p" | wc -c) bytes"
done
export PAGE_BADGES=${PAGE_BADGES:-} PAGE_BADGES_DOUBLE=${PAGE_BADGES_DOUBLE:-}

port=$((SERVER_PORT + 20))
fresh=""
fresh_nginx=""
stop_fresh() {
  local status=$?
  # A row that stopped the script: what its server said last.
  if [ "$status" != 0 ] && [ -f "$BENCH_WORK/server-$port.log" ]; then
    echo "stopped ($status); the fresh server's log ends:" >&2
    tail -n 20 "$BENCH_WORK/server-$port.log" >&2
  fi
  # Only the fresh ones are waited for here; the shared server is stopped
  # (and waited for) by bench_teardown.
  [ -n "$fresh" ] && kill "$fresh" 2>/dev/null && wait "$fresh" 2>/dev/null
  [ -n "$fresh_nginx" ] && kill "$fresh_nginx" 2>/dev/null && wait "$fresh_nginx" 2>/dev/null
  bench_teardown
}
trap stop_fresh EXIT

for scenario in $scenarios; do
  if [ "$scenario" = linkstall ]; then
    # Loopback is refused to link previews unless exempted; only this row's
    # server is started so.
    LINK_PREVIEW_ALLOW_NETWORKS=127.0.0.1/32 start_server "$port"
  else
    start_server "$port"
  fi
  fresh=$STARTED_PID
  curl -sf -o /dev/null "http://127.0.0.1:$port$page"
  target=$page
  [ "$scenario" = bodies ] && target=/api/v1/auth/login
  TOKEN=$(sign_in "$port" "$honest") ATTACK_TOKEN=$(sign_in "$port" "$name") \
    python3 "$here/memory_pressure.py" "$scenario" "$port" "$target" "$fresh" | sed 's/^/server /'
  kill "$fresh"; wait "$fresh" 2>/dev/null || true; fresh=""
  if [ "$scenario" = h1 ]; then
    mkdir -p "$BENCH_WORK/nginx-pressure"
    start_nginx "$BENCH_WORK/nginx-pressure" $((port + 1)) "$(nproc)" "$size" application/json >/dev/null 2>&1
    fresh_nginx=$NGINX_PID
    curl -sf -o /dev/null "http://127.0.0.1:$((port + 1))/" --retry 50 --retry-connrefused --retry-delay 0
    # nginx has no /health: the watcher's requests get 404 and count as failed.
    HONEST=0 RECOVER_SECONDS=0 python3 "$here/memory_pressure.py" h1 $((port + 1)) / \
      $(pgrep -P "$fresh_nginx" | tr '\n' ' ') | sed 's/^/nginx  /'
    kill "$fresh_nginx"; wait "$fresh_nginx" 2>/dev/null || true; fresh_nginx=""
  fi
done
