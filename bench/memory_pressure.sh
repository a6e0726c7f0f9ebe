#!/usr/bin/env bash
# Hostile clients that make the server hold memory (memory_pressure.py), each
# row against a fresh server. Every hostile client asks for a 4 KiB receive
# buffer before it connects, so the kernel holds as little of an answer as
# it can and the rest stays with the server. SCENARIOS picks the rows; by
# default every row below but the extra ones:
#   h1             500 HTTP/1.1 connections that ask for the posts page and
#                  never read; h1k: 1,000 of them
#   h1steady       30 new such connections a second for STEADY_SECONDS (120),
#                  none closed before the end
#   h1pipe         200 HTTP/1.1 connections x 50 pipelined requests for the
#                  posts page, never read
#   slowread20     20 connections, half HTTP/1.1 and half HTTP/2, reading the
#                  badge page at 20 KiB/s each; slowread200 with 200
#   h2big160       160 HTTP/2 connections, window 0, 100 streams of the badge
#                  page each; h2huge160: the same on the double badge page
#   h2huge         40 such connections x 100 streams of the double badge page
#   h2bigws        40 such connections x 100 streams of the badge page, while
#                  300 WebSocket upgrades of the honest account are tried
#                  (spread over the hold, each held open; each must have its
#                  101 or a clear refusal within the goal)
#   ws4000         4,000 WebSockets of one account, each stalled within a
#                  64 KiB text frame (its header and all but its last byte)
#   bodies         500 HTTP/1.1 connections that each send 2 MiB - 1 bytes of
#                  a 2 MiB login body as fast as the server takes them, then
#                  stall
# Extra rows, run when named:
#   h1huge         500 HTTP/1.1 connections that ask for the double badge
#                  page and never read
#   h2             40 HTTP/2 connections, window 0, 100 streams of the posts
#                  page each; h2big: the same on the badge page
#   h2trickle      3 HTTP/2 connections reading the badge page at 2 bytes/s
#                  (window 0, then WINDOW_UPDATE 1 on stream and connection
#                  every 0.5 s); h2trickle6: 12 on the posts page;
#                  h2trickle600k: 20 x 100 streams of the small posts page
#   combined       h2trickle, h2trickle6, h2big, h1 and h1steady at once
#   h1leave        500 HTTP/1.1 connections at a time that ask for the posts
#                  page and hang up unread after 0-200 ms, each replaced at once
#   h2halfclose    20 HTTP/2 connections, window 0, 100 streams of the double
#                  badge page each, that read what came within 1 s, close
#                  their write side (FIN) and hold the socket open unread
#                  through the recovery; the spool must be empty by then and
#                  the small pages and the posts page answered meanwhile
#   h2slowwrite    16 HTTP/2 connections with windows open, 4 KiB receive
#                  buffers, each reading the posts page at 1,500 bytes/s
#   h2bodies       one HTTP/2 connection with 16 streams that each declare a
#                  2 MiB login body and send none of it (renewed when
#                  answered); meanwhile an honest 1 MiB login body every
#                  second must be read and answered within the goal
#   fdlimit        1,500 HTTP/1.1 connections at once that ask for the posts
#                  page and never read, the server started with a descriptor
#                  limit of FDLIMIT_NOFILE (1,024, soft and hard)
#   linkstall      1,000 link previews in flight of a local host that accepts
#                  and never answers (the server started with
#                  LINK_PREVIEW_ALLOW_NETWORKS=127.0.0.1/32 for that row only)
# Rows spread over many source addresses (127.0.1.1 onwards, each socket
# bound to its address before it connects; ADDRESSES sets how many), as a
# small botnet's, run when named:
#   many_h1        200 addresses x 5 HTTP/1.1 connections that ask for the
#                  double badge page and never read
#   many_slow      200 addresses x 10 readers of the badge page at 1.1 KiB/s
#   many_h2        200 addresses x 1 HTTP/2 connection, window 0, 100
#                  streams of the double badge page
#   many_token     50 addresses x 20 never-read requests of the double badge
#                  page, all with one account's bearer token
#   h1k_one        1,000 never-read HTTP/1.1 connections of the double badge
#                  page from one address
# Their checks add the attacked route's small page asked by a signed-in
# client, and for many_token by a second account from the attacker's first
# address. The servers run with TRUSTED_PROXIES unset: the addresses are
# the peers' own.
#
# Meanwhile, every quarter second, each on a new connection and each with a
# goal of CHECK_SECONDS (2 s): GET /health; GET /api/v1/auth/me with an
# honest account's bearer token; a small (about 250 bytes) page of the
# attacked route (a one-post author's posts, a one-badge holder's badges, or
# for the bodies row the honest account's login); a WebSocket upgrade of the
# honest account (a 101, or a clear refusal: a 4xx with a text). And two
# honest readers take the whole posts page at 100 KiB/s, one over HTTP/1.1
# and one over HTTP/2, checked for every byte.
#
# A row is ok when the server's RSS grew less than GROWTH_LIMIT_MIB (200)
# over where it started, was back within SETTLE_LIMIT_MIB (64) of it
# RECOVER_SECONDS (60) after the hold, every honest check was answered within
# its goal, and both readers got the whole page. Each row prints its
# clients' details and one summary line; a table of every row ends the
# output, and the exit status is 1 when a row failed. The h1 row also runs
# against nginx serving a static body of the posts page's size, side by side
# (no honest clients there; informational).
#
# The pages, all public, built once per run in the dev database:
#   posts         a user's 100 posts of 10,000 U+0001 characters (each
#                 written as \u0001 in JSON, 6 MB in all)
#   small posts   the same page with limit=10 (600 KB)
#   tiny posts    another user's one short post (the small page of the route)
#   badge         a user's badges: 1,000 with descriptions of 4,000 U+0001
#                 characters (about 25 MB), made and awarded in a public
#                 vantle of the user's own (memory_pressure_pages.py)
#   tiny badge    another member's one short badge
#   double badge  another member awarded 2,000 such badges (about 50 MB)
# HOLD_SECONDS (15) and RECOVER_SECONDS (60) set the phases, COUNT and
# STREAMS the single-client rows' numbers; see bench_env.sh for the rest
# (SERVER_PORT: the fresh servers listen on SERVER_PORT + 20, nginx on + 21).
# WARM_SMALL (0) short pages are asked for before each row's attack, so that
# its server starts it knowing only small sizes, as a server in use would.
# SERVER_BUILDS runs each row on a fresh server of each build directory it
# lists, as NAME=DIR, in the order given: "base=../b/build-rel
# current=build-rel current=build-rel base=../b/build-rel" runs every row
# base, current, current, base (with NO_BUILD, the shared server that builds
# the pages is BUILD_DIR's).
# Example: SCENARIOS="h1 bodies" HOLD_SECONDS=5 RECOVER_SECONDS=10 bench/memory_pressure.sh
set -euo pipefail
# Every peer is a client of its own: no forwarded address is believed.
unset TRUSTED_PROXIES
source "$(dirname "$0")/bench_env.sh"
bench_setup
here=$(cd "$(dirname "$0")" && pwd)
# 4,000 WebSockets, or 3,600 steady connections, and the honest ones.
ulimit -n 16384 2>/dev/null || ulimit -n 8192
scenarios=${SCENARIOS:-h1 h1k h1steady h1pipe slowread20 slowread200 h2big160 h2huge160 h2huge h2bigws ws4000 bodies}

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
tiny="tiny$stamp"
tiny_token=$(register "$tiny" | python3 -c 'import json,sys; print(json.load(sys.stdin)["access_token"])')
curl -sf -o /dev/null -H "authorization: Bearer $tiny_token" -H 'content-type: application/json' \
  -d '{"content": "A short post, the kind most pages of this route hold."}' "$SERVER_URL/api/v1/social/posts"
export PAGE_POSTS_TINY="/api/v1/social/$tiny/posts"
echo "page: $page, $size bytes"
echo "page: $PAGE_POSTS_TINY, $(curl -sf "$SERVER_URL$PAGE_POSTS_TINY" | wc -c) bytes"
echo "page: $PAGE_SMALL, $(curl -sf "$SERVER_URL$PAGE_SMALL" | wc -c) bytes"

# The badge pages, only when a row needs them (a thousand or two requests).
case " $scenarios " in
  *" h2huge"*|*" h2halfclose "*|*" h1huge "*|*" many_h1 "*|*" many_h2 "*|*" many_token "*|*" h1k_one "*) eval "$(BADGES_DOUBLE=1 python3 "$here/memory_pressure_pages.py" "$SERVER_PORT" 1000)" ;;
  *" h2trickle "*|*" h2big"*|*" combined "*|*" slowread"*|*" many_slow "*)
    eval "$(python3 "$here/memory_pressure_pages.py" "$SERVER_PORT" 1000)" ;;
esac
for p in ${PAGE_BADGES:-} ${PAGE_BADGES_TINY:-} ${PAGE_BADGES_DOUBLE:-}; do
  echo "page: $p, $(curl -sf "$SERVER_URL$p" | wc -c) bytes"
done
export PAGE_BADGES=${PAGE_BADGES:-} PAGE_BADGES_DOUBLE=${PAGE_BADGES_DOUBLE:-} PAGE_BADGES_TINY=${PAGE_BADGES_TINY:-}
export HONEST_EMAIL="$honest@example.com"
export ROW_FILE=$BENCH_WORK/rows
: >"$ROW_FILE"
failed=0

port=$((SERVER_PORT + 20))
fresh=""
fresh_nginx=""
stop_fresh() {
  local status=$?
  # A row that stopped the script: what its server said last.
  if [ "$status" != 0 ] && [ -n "$fresh" ] && [ -f "$BENCH_WORK/server-$port.log" ]; then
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
for build in ${SERVER_BUILDS:-"=$BUILD"}; do
  side=${build%%=*}
  BUILD=${build#*=}
  log_from=0
  if [ -f "$BENCH_WORK/server-$port.log" ]; then log_from=$(wc -l <"$BENCH_WORK/server-$port.log"); fi
  if [ "$scenario" = linkstall ]; then
    # Loopback is refused to link previews unless exempted; only this row's
    # server is started so.
    LINK_PREVIEW_ALLOW_NETWORKS=127.0.0.1/32 start_server "$port"
  elif [ "$scenario" = fdlimit ]; then
    SERVER_NOFILE=${FDLIMIT_NOFILE:-1024} start_server "$port"
  else
    start_server "$port"
  fi
  fresh=$STARTED_PID
  curl -sf -o /dev/null "http://127.0.0.1:$port$page"
  # WARM_SMALL=n: n short lists built before the attack, so that the server
  # knows only small sizes when it starts (as a server in use would).
  for _ in $(seq "${WARM_SMALL:-0}"); do curl -sf -o /dev/null "http://127.0.0.1:$port$PAGE_POSTS_TINY"; done
  target=$page
  case $scenario in bodies|h2bodies) target=/api/v1/auth/login ;; esac
  echo "== $scenario on ${side:-the server} ($BUILD), load average $(cut -d' ' -f1-3 /proc/loadavg)"
  # Fresh tokens for each row: an access token lasts 900 s.
  TOKEN=$(sign_in "$port" "$honest") ATTACK_TOKEN=$(sign_in "$port" "$name") ROW_LABEL="$scenario${side:+ ($side)}" \
    python3 "$here/memory_pressure.py" "$scenario" "$port" "$target" "$fresh" | sed 's/^/server /' || failed=1
  kill "$fresh"; wait "$fresh" 2>/dev/null || true; fresh=""
  # What the row's server logged: its descriptor lines and the first of its
  # pauses in accepting as they are, and each kind of warning or error once
  # with its count (numbers shown as N).
  row_log=$(tail -n +"$((log_from + 1))" "$BENCH_WORK/server-$port.log")
  { grep -E 'Descriptor|Accepting' <<<"$row_log" | head -n 8 || true
    grep -E '^[^ ]+ +(warning|error|critical) ' <<<"$row_log" | grep -v 'Accepting' |
      sed -E 's/^[^ ]+ +//; s/[0-9]+/N/g' | sort | uniq -c | sort -rn | head -n 12 || true
  } | sed 's/^/server log: /'
  if [ "$scenario" = h1 ]; then
    mkdir -p "$BENCH_WORK/nginx-pressure"
    start_nginx "$BENCH_WORK/nginx-pressure" $((port + 1)) "$(nproc)" "$size" application/json >/dev/null 2>&1
    fresh_nginx=$NGINX_PID
    curl -sf -o /dev/null "http://127.0.0.1:$((port + 1))/" --retry 50 --retry-connrefused --retry-delay 0
    # nginx has no /health: the watcher's requests get 404 and count as failed.
    HONEST=0 RECOVER_SECONDS=0 ROW_LABEL="h1 (nginx)" python3 "$here/memory_pressure.py" h1 $((port + 1)) / \
      $(pgrep -P "$fresh_nginx" | tr '\n' ' ') | sed 's/^/nginx  /' || true
    kill "$fresh_nginx"; wait "$fresh_nginx" 2>/dev/null || true; fresh_nginx=""
  fi
done
done

echo
echo "hold ${HOLD_SECONDS:-15} s (h1steady ${STEADY_SECONDS:-120} s), RSS followed ${RECOVER_SECONDS:-60} s after;" \
  "ok: growth < ${GROWTH_LIMIT_MIB:-200} MiB, within ${SETTLE_LIMIT_MIB:-64} MiB of the start after," \
  "every honest check within ${CHECK_SECONDS:-2} s, both readers whole"
echo
echo "| row | attack | growth MiB | RSS MiB start → after | honest checks | readers | verdict |"
echo "|---|---|---|---|---|---|---|"
sed 's/^/| /; s/$/ |/' "$ROW_FILE"
exit "$failed"
