#!/usr/bin/env bash
# The Release server of the current tree side by side with the Release server
# of an earlier commit, on the same load, so that a change to a hot path is
# judged against the code before it rather than against a figure measured on
# another day.
#
# Usage: bench/honest_vs_commit.sh BASE_COMMIT
#
# The base commit is checked out in a detached git worktree beside the
# repository (../bench-base-<short>, reused when present) and both trees are
# built in Release with clang-16, target davrel_server only (the current tree
# in build-rel, as bench_env.sh does). Before its build the base worktree gets
# the current tree's migrations/ (and a link to its node_modules/): both
# servers run against the one dev database, and a server refuses a schema
# holding migrations it does not know. Only the schema is shared that way;
# every line of the base's code is the base's.
#
# Both servers run at once on their own loopback ports against the dev
# services (scripts/services.sh start dev), with request spans filtered out
# as in production. The data is created once, through the current server:
# an account (bearer token and session cookie), LOGIN_ACCOUNTS accounts to
# sign in with, an author with 100 posts of 10,000 U+0001 characters (each
# written \u0001 in JSON, so the 100-post page is ~6 MB; the ~1 MB page is
# the first N of them) and a vantle with a text channel of HISTORY_MESSAGES
# messages.
#
# Clients (CLIENTS, "many" by default): the load comes from many clients, as
# real traffic does. The server runs each client's requests (an account, or
# else an address) a few at a time (HTTP_TURNS_PER_CLIENT) and refuses past
# a bound of waiting ones, so one client's load measures that bound rather
# than the route. wrk's script (clients.lua) gives every request the next of
# MANY_ACCOUNTS accounts (its bearer token; for users_me its session
# cookie) on the signed-in rows, and on the anonymous ones the next of
# MANY_ADDRESSES addresses in X-Forwarded-For, both servers started with
# TRUSTED_PROXIES=127.0.0.1. Every account is a member of the history row's
# vantle. CLIENTS=one is the earlier form: every request of a row from one
# client (the main account's token or cookie, or wrk's own address). The
# HTTP/2 rows (h2load, one set of headers for every request) are one client
# in either form, and so is idle_memory: to measure the route there rather
# than the per-client bound, export HTTP_TURNS_PER_CLIENT=100000
# HTTP_TURN_QUEUE_PER_CLIENT=100000 (the servers inherit them); h2_auth_me's
# 1,024 streams are more than one client may have waiting by default.
#
# Before anything is measured, each server is warmed by the whole set of
# rows, one WARM_ALL run of each (idle_memory aside): a server that has not
# yet answered the large pages pays for faulting in fresh pages until its
# heap has grown, and a row measured first on such a server would be judged
# on that rather than on its code. Each row then takes a fresh access token
# (they last 900 s), warms both sides up once more (WARMUP) and runs ROUNDS
# rounds; a round is four runs of DURATION in the order base, current,
# current, base, and the next round current, base, base, current, so that
# neither side always goes first and each round is symmetric in time.
#
# Rows (ROWS picks a subset, by name):
#   health       GET /health, 64 connections
#   auth_me      GET /api/v1/auth/me with a bearer token, 1,000 connections
#   users_me     GET /api/v1/users/me with the session cookie, 64 connections
#   login        POST /api/v1/auth/login, right password, 16 connections,
#                accounts taken in turn (Argon2 makes this row CPU-bound)
#   list_1mb_16  GET /api/v1/social/{name}/posts?limit=N, a ~1 MB page,
#                16 connections
#   list_1mb_64  the same page, 64 connections
#   list_1mb_1k  the same page, 1,000 connections
#   page_6mb_64  the same route with limit=100, the ~6 MB page, 64 connections
#   page_6mb     the same page, 256 connections
#   history      GET /api/v1/vantles/{slug}/text-vantles/{id}/messages?limit=50
#                as a member, 64 connections
#   h2_health    GET /health over HTTP/2 (h2c, prior knowledge), 16 connections
#                x 16 streams (h2load)
#   h2_auth_me   GET /api/v1/auth/me over HTTP/2, bearer, 64 connections x 16
#                streams: each stream runs on a client slot of its own
#   cpu_404      CPU time of the server per 404 answer (user + system ticks of
#                its process over the run ÷ requests), 64 connections
#   idle_memory  resident memory per idle keep-alive connection, IDLE_COUNT
#                connections (2,000) that have each been answered once, on a
#                fresh server of each side per run (idle_connections.py);
#                the one row measured on fresh servers, by design: it
#                measures the memory idle connections take, which a heap
#                already grown by other answers would partly hide
#
# Before its rounds, each row asks both sides once and prints what they
# answered; the row FAILs at once, without rounds, when the current side's
# answer is not the row's expected status (2xx; 404 for cpu_404).
#
# For each row it prints the median over the runs of each side, their
# ratio (current ÷ base), the median p99 latency of each (wrk --latency; for
# the h2_ rows h2load's mean time a request, as it reports no p99) and
# its ratio, and the socket errors (connect/read/write/timeout) and non-2xx
# answers of each side, summed over the runs. A row FAILs when the rate
# ratio is below 0.95, the p99 ratio above 1.2, or the current side has any
# socket error or any non-2xx answer, whatever the base had (two sides that
# both answer 401 compare nothing). For
# the two cost rows (cpu_404, idle_memory) lower is better: they fail when
# current ÷ base is above 1.05; the 404s of cpu_404 are its answers, not
# errors. A markdown table of every row ends the output; the exit status is
# 1 when any row failed.
#
# Settings (environment):
#   ROUNDS (5), DURATION (10s), ROWS (every row), WRK_TIMEOUT (10s: wrk's
#   per-request time-out; requests past it count as timeout errors and are
#   left out of its latencies), WRK_THREADS (per row: 2, or 4 for the rows
#   of 256 and more connections and for login), WARM_ALL (3s: each row's
#   unmeasured run on each server before anything is measured), WARMUP (2s:
#   an unmeasured run of each side before a row's rounds; 0 for none),
#   SETTLE_MAX (15: seconds to wait at most, before each run, for both
#   servers to be quiet), SETTLE_CPU (5: quiet is under this percent of a
#   core; a server still working off the previous run would hand its tail to
#   whichever side runs next)
#   BASE_PORT (28461), CURRENT_PORT (28462); the idle_memory row's fresh
#   servers use BASE_PORT + 2 and CURRENT_PORT + 2
#   BASE_TREE (../bench-base-<short>), BASE_BUILD_DIR ($BASE_TREE/build-rel),
#   CURRENT_BUILD_DIR (build-rel), DAVREL_BUILD_JOBS (4), DAVREL_BUILD_LOCK
#   (/tmp/davrel-build.lock, held while building), NO_BUILD (set: run the
#   binaries already in the two build directories, for a rerun)
#   LOGIN_ACCOUNTS (16), HISTORY_MESSAGES (300), LIST_BYTES (1048576: the
#   size the small list page is picked for), IDLE_COUNT (2000)
#   CLIENTS (many, or one), MANY_ACCOUNTS (64), MANY_ADDRESSES (1000)
#   SERVER_CPUS (a taskset list, e.g. 0,1: both servers run on those cores;
#   the dev services (PostgreSQL and its backends, Valkey, NATS, the object
#   store) are then moved to SERVICE_CPUS, by default every other core, so
#   that the servers have their cores to themselves: a database backend
#   sharing them would take a share of each core per thread, and a server
#   with more threads than cores would get more of them than one sized to
#   its cores, for no merit of its code;
#   run the script itself under taskset on the others to keep the clients
#   off them)
#   DAVREL_SERVICE_PORT_OFFSET (the services' port offset, as for services.sh)
#
# Everything shares the machine with the load generator (and with whatever
# else runs on it): the side-by-side ratios are what counts, the absolute
# figures drift. A short check: ROUNDS=1 DURATION=3s bench/honest_vs_commit.sh 0b2996d
# (see bench/README.md).
set -euo pipefail

if [ $# -ne 1 ]; then
  echo "usage: $0 BASE_COMMIT" >&2
  exit 2
fi
ROOT=$(cd "$(dirname "$0")/.." && pwd)
HERE=$ROOT/bench
BASE_SHA=$(git -C "$ROOT" rev-parse --verify "$1^{commit}")
SHORT=$(git -C "$ROOT" rev-parse --short "$BASE_SHA")
ROUNDS=${ROUNDS:-5}
DURATION=${DURATION:-10s}
ALL_ROWS="health auth_me users_me login list_1mb_16 list_1mb_64 list_1mb_1k page_6mb_64 page_6mb history h2_health h2_auth_me cpu_404 idle_memory"
ROWS=${ROWS:-$ALL_ROWS}
WRK_TIMEOUT=${WRK_TIMEOUT:-10s}
WARMUP=${WARMUP:-2s}
WARM_ALL=${WARM_ALL:-3s}
SETTLE_MAX=${SETTLE_MAX:-15}
SETTLE_CPU=${SETTLE_CPU:-5}
# Below the ephemeral range (32768-60999): thousands of client sockets
# come and go, and one of them could hold a port a fresh server then
# cannot listen on.
BASE_PORT=${BASE_PORT:-28461}
CURRENT_PORT=${CURRENT_PORT:-28462}
BASE_TREE=${BASE_TREE:-$(dirname "$ROOT")/bench-base-$SHORT}
BASE_BUILD=${BASE_BUILD_DIR:-$BASE_TREE/build-rel}
CURRENT_BUILD=${CURRENT_BUILD_DIR:-$ROOT/build-rel}
JOBS=${DAVREL_BUILD_JOBS:-4}
BUILD_LOCK=${DAVREL_BUILD_LOCK:-/tmp/davrel-build.lock}
LOGIN_ACCOUNTS=${LOGIN_ACCOUNTS:-16}
HISTORY_MESSAGES=${HISTORY_MESSAGES:-300}
LIST_BYTES=${LIST_BYTES:-1048576}
IDLE_COUNT=${IDLE_COUNT:-2000}
CLIENTS=${CLIENTS:-many}
MANY_ACCOUNTS=${MANY_ACCOUNTS:-64}
MANY_ADDRESSES=${MANY_ADDRESSES:-1000}
[ "$CLIENTS" = many ] || [ "$CLIENTS" = one ] || { echo "CLIENTS is many or one" >&2; exit 2; }
JWT=bench-secret-not-for-production-0123456789

for row in $ROWS; do
  [[ " $ALL_ROWS " == *" $row "* ]] || { echo "unknown row \"$row\" (rows: $ALL_ROWS)" >&2; exit 2; }
done
# 1,000 wrk connections and IDLE_COUNT idle ones, each needing a descriptor
# on both ends; the servers inherit the limit.
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"

# ---- builds ----

# An up-to-date build does not wait for the lock.
build() {
  local src="$1" dir="$2" log
  log=$(mktemp /tmp/davrel-honest-build.XXXXXX.log)
  if ! { cmake -G Ninja -S "$src" -B "$dir" -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER=clang++-16 \
           -DCMAKE_C_COMPILER=clang-16 -DDAVREL_BUILD_TESTS=OFF &&
         { ninja -C "$dir" -n davrel_server | grep -q '^ninja: no work to do' ||
           flock "$BUILD_LOCK" ninja -C "$dir" -j"$JOBS" davrel_server; }; } >"$log" 2>&1; then
    tail -30 "$log" >&2
    echo "build of $src failed (log: $log)" >&2
    exit 1
  fi
  rm -f "$log"
}

# The base tree gets the current migrations copied over its own: never the
# current tree itself.
if [ -e "$BASE_TREE" ] && [ "$(cd "$BASE_TREE" && pwd -P)" = "$(cd "$ROOT" && pwd -P)" ]; then
  echo "BASE_TREE is the current tree; give the base a worktree of its own" >&2
  exit 2
fi
if [ -e "$BASE_TREE" ]; then
  have=$(git -C "$BASE_TREE" rev-parse HEAD 2>/dev/null || true)
  if [ "$have" != "$BASE_SHA" ]; then
    echo "$BASE_TREE exists but is not a worktree at $SHORT (HEAD: ${have:-none}); set BASE_TREE" >&2
    exit 2
  fi
else
  git -C "$ROOT" worktree add --detach "$BASE_TREE" "$BASE_SHA" >/dev/null
fi
# The shared schema and the API browser's files (see the header).
rm -rf "$BASE_TREE/migrations"
cp -a "$ROOT/migrations" "$BASE_TREE/migrations"
[ -e "$BASE_TREE/node_modules" ] || ln -sfn "$ROOT/node_modules" "$BASE_TREE/node_modules"
if [ -n "${NO_BUILD:-}" ]; then
  echo "NO_BUILD: using the binaries in $BASE_BUILD and $CURRENT_BUILD as they are"
else
  echo "building base $SHORT in $BASE_BUILD ..."
  build "$BASE_TREE" "$BASE_BUILD"
  echo "building current tree in $CURRENT_BUILD ..."
  build "$ROOT" "$CURRENT_BUILD"
fi
BIN_base=$BASE_BUILD/davrel_server
BIN_current=$CURRENT_BUILD/davrel_server

# ---- services and servers ----

bash "$ROOT/scripts/services.sh" start dev >/dev/null
eval "$(bash "$ROOT/scripts/services.sh" env dev | sed 's/^/export /')"
if [ -n "${SERVER_CPUS:-}" ]; then
  SERVICE_CPUS=${SERVICE_CPUS:-$(python3 -c 'import os, sys
server = set()
for part in sys.argv[1].split(","):
    a, _, b = part.partition("-")
    server.update(range(int(a), int(b or a) + 1))
print(",".join(str(c) for c in range(os.cpu_count()) if c not in server))' "$SERVER_CPUS")}
  # Every process listening on a service's port, with its threads and
  # children (PostgreSQL's backends; new ones inherit the postmaster's).
  for port in $(printf '%s\n' "$DATABASE_URL" "$VALKEY_URL" "$NATS_URL" "$SEAWEEDFS_URL" | sed -E 's|.*:([0-9]+)(/.*)?$|\1|'); do
    for pid in $(ss -Hltnp "sport = :$port" | grep -o 'pid=[0-9]*' | cut -d= -f2 | sort -u); do
      for p in "$pid" $(pgrep -P "$pid"); do taskset -a -p -c "$SERVICE_CPUS" "$p" >/dev/null 2>&1 || true; done
    done
  done
fi
WORK=$(mktemp -d /tmp/davrel-honest.XXXXXX)
chmod 755 "$WORK"
STARTED=()
teardown() {
  local pid
  for pid in "${STARTED[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${STARTED[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap teardown EXIT

# start_server SIDE PORT: sets STARTED_PID once /health answers.
start_server() {
  local side="$1" port="$2" bin
  bin="BIN_$side"
  (cd "$WORK" && if [ "$CLIENTS" = many ]; then export TRUSTED_PROXIES=127.0.0.1; fi &&
    HOST=127.0.0.1 PORT=$port NO_COLOR=1 DAVREL_LOG=davrel_server=info JWT_SECRET=$JWT \
    exec ${SERVER_CPUS:+taskset -c "$SERVER_CPUS"} "${!bin}") >>"$WORK/server-$side-$port.log" 2>&1 &
  STARTED_PID=$!
  STARTED+=("$STARTED_PID")
  if ! curl -sf -o /dev/null "http://127.0.0.1:$port/health" --retry 100 --retry-connrefused \
         --retry-delay 0 --retry-max-time 60; then
    tail -20 "$WORK/server-$side-$port.log" >&2
    echo "the $side server did not start on port $port" >&2
    exit 1
  fi
}

stop_server() {
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
  local keep=() pid
  for pid in "${STARTED[@]}"; do [ "$pid" = "$1" ] || keep+=("$pid"); done
  STARTED=("${keep[@]}")
}

start_server base "$BASE_PORT"
PID_base=$STARTED_PID
start_server current "$CURRENT_PORT"
PID_current=$STARTED_PID
PORT_base=$BASE_PORT
PORT_current=$CURRENT_PORT
CURRENT_URL="http://127.0.0.1:$CURRENT_PORT"

# ---- data, created once ----

json_field() { python3 -c 'import json,sys; v=json.load(sys.stdin)
for k in sys.argv[1].split("."): v=v[k]
print(v)' "$1"; }

# api METHOD PATH [curl arguments]: the answer's body; any other status
# than 2xx stops the run with the answer.
api() {
  local method="$1" path="$2" out code
  shift 2
  out=$(mktemp "$WORK/answer.XXXXXX")
  code=$(curl -s -o "$out" -w '%{http_code}' -X "$method" "$@" "$CURRENT_URL$path")
  if [[ "$code" != 2?? ]]; then
    echo "$method $path answered $code: $(head -c 300 "$out")" >&2
    exit 1
  fi
  cat "$out"
  rm -f "$out"
}

stamp=$(date +%s%N | tail -c 10)
# register NAME: the reply of a new account (password bench-password-1);
# its headers go to $WORK/headers.
register() {
  api POST /api/v1/auth/register -D "$WORK/headers" -H 'content-type: application/json' \
    -d "{\"email\":\"$1@example.com\",\"password\":\"bench-password-1\",\"username\":\"$1\",\"display_name\":\"Bench\"}"
}

echo "creating the data ..."
reply=$(register "honest$stamp")
TOKEN=$(json_field access_token <<<"$reply")
# A new access token of the main account; an access token lasts 900 s and a
# run takes longer, so every row signs in again before its first request.
fresh_token() {
  TOKEN=$(api POST /api/v1/auth/login -H 'content-type: application/json' \
    -d "{\"email\":\"honest$stamp@example.com\",\"password\":\"bench-password-1\"}" | json_field access_token)
}
USER_ID=$(json_field user.id <<<"$reply")
COOKIE=$(awk 'tolower($1) == "set-cookie:" {split($2, a, ";"); print a[1]}' "$WORK/headers" | tr -d '\r' | head -1)

# Accounts to sign in with, taken in turn: each wrk thread walks its own
# share of them, so no account has more than one login in flight.
{
  echo "local bodies = {"
  for i in $(seq "$LOGIN_ACCOUNTS"); do
    register "hlogin${stamp}x$i" >/dev/null
    echo "  '{\"email\":\"hlogin${stamp}x$i@example.com\",\"password\":\"bench-password-1\"}',"
  done
  cat <<'LUA'
}
local threads = 0
function setup(thread)
  thread:set("first", threads)
  threads = threads + 1
end
local n = 0
function request()
  n = n + 1
  local i = ((first or 0) * 7919 + n) % #bodies + 1
  return wrk.format("POST", "/api/v1/auth/login", {["Content-Type"] = "application/json"}, bodies[i])
end
LUA
} >"$WORK/login.lua"

# The author of the list pages, as memory_pressure.sh builds its page.
author="hpress$stamp"
author_token=$(register "$author" | json_field access_token)
post=$(python3 -c 'import json; print(json.dumps({"content": "\u0001" * 10000}))')
for _ in $(seq 100); do
  api POST /api/v1/social/posts -H "authorization: Bearer $author_token" -H 'content-type: application/json' \
    -d "$post" >/dev/null
done
PAGE_6MB="/api/v1/social/$author/posts?limit=100"
size_6mb=$(api GET "$PAGE_6MB" | wc -c)
list_n=$(( (LIST_BYTES * 100 + size_6mb / 2) / size_6mb ))
[ "$list_n" -ge 1 ] || list_n=1
PAGE_1MB="/api/v1/social/$author/posts?limit=$list_n"
size_1mb=$(api GET "$PAGE_1MB" | wc -c)

# A vantle of the main account (its owner, so a member) with one text
# channel of HISTORY_MESSAGES messages.
# Vantle slugs and user names are one namespace.
slug="hvantle$stamp"
api POST /api/v1/vantles -H "Authorization: Bearer $TOKEN" -H 'content-type: application/json' \
  -d "{\"name\":\"Honest bench $stamp\",\"slug\":\"$slug\"}" >/dev/null
channel=$(api POST "/api/v1/vantles/$slug/text-vantles" -H "Authorization: Bearer $TOKEN" \
  -H 'content-type: application/json' -d '{"name":"bench"}' | json_field id)
psql -q "$DATABASE_URL" -c "INSERT INTO messages (text_vantle_id, author_id, content, created_at)
  SELECT '$channel', '$USER_ID', 'bench message ' || i, NOW() - (i || ' milliseconds')::interval
  FROM generate_series(1, $HISTORY_MESSAGES) AS i" >/dev/null
HISTORY="/api/v1/vantles/$slug/text-vantles/$channel/messages?limit=50"
size_history=$(api GET "$HISTORY" -H "Authorization: Bearer $TOKEN" | wc -c)

# The many clients (see the header): accounts that are members of the
# vantle, and wrk's script that takes the next client for each request.
# Their access tokens are renewed (fresh_tokens) before they are 600 s old.
MANY_TOKENS=()
MANY_COOKIES=()
if [ "$CLIENTS" = many ]; then
  echo "creating $MANY_ACCOUNTS accounts ..."
  for i in $(seq "$MANY_ACCOUNTS"); do
    MANY_TOKENS+=("$(register "hmany${stamp}x$i" | json_field access_token)")
    MANY_COOKIES+=("$(awk 'tolower($1) == "set-cookie:" {split($2, a, ";"); print a[1]}' "$WORK/headers" | tr -d '\r' | head -1)")
  done
  psql -q "$DATABASE_URL" -c "INSERT INTO vantle_members (vantle_id, user_id)
    SELECT v.id, u.id FROM vantles v, users u WHERE v.slug = '$slug' AND u.username LIKE 'hmany${stamp}x%'" >/dev/null
fi
TOKENS_AT=$SECONDS
write_clients() {
  {
    echo "local tokens = {"; printf "  '%s',\n" "${MANY_TOKENS[@]}"; echo "}"
    echo "local cookies = {"; printf "  '%s',\n" "${MANY_COOKIES[@]}"; echo "}"
    echo "local addresses = $MANY_ADDRESSES"
    echo "local bodies = {"
    for i in $(seq "$LOGIN_ACCOUNTS"); do
      echo "  '{\"email\":\"hlogin${stamp}x$i@example.com\",\"password\":\"bench-password-1\"}',"
    done
    cat <<'LUA'
}
-- WRK_CLIENTS: bearer (the next account's token), cookie (its session
-- cookie), login (the next login body, from the next address), else the
-- next address in X-Forwarded-For. Each thread starts elsewhere in the
-- lists.
local mode = os.getenv("WRK_CLIENTS") or "address"
local threads = 0
function setup(thread)
  thread:set("first", threads)
  threads = threads + 1
end
local n = 0
function request()
  n = n + 1
  local i = (first or 0) * 7919 + n
  local h = {}
  if mode == "bearer" then
    h["Authorization"] = "Bearer " .. tokens[i % #tokens + 1]
  elseif mode == "cookie" then
    h["Cookie"] = cookies[i % #cookies + 1]
  else
    local a = i % addresses
    h["X-Forwarded-For"] = string.format("10.%d.%d.%d", math.floor(a / 65536) % 256, math.floor(a / 256) % 256, a % 256)
  end
  if mode == "login" then
    h["Content-Type"] = "application/json"
    return wrk.format("POST", nil, h, bodies[i % #bodies + 1])
  end
  return wrk.format(nil, nil, h)
end
LUA
  } >"$WORK/clients.lua"
}
fresh_tokens() {
  [ "$CLIENTS" = many ] && [ $((SECONDS - TOKENS_AT)) -ge 600 ] || return 0
  local i
  for i in $(seq "$MANY_ACCOUNTS"); do
    MANY_TOKENS[i - 1]=$(api POST /api/v1/auth/login -H 'content-type: application/json' \
      -d "{\"email\":\"hmany${stamp}x$i@example.com\",\"password\":\"bench-password-1\"}" | json_field access_token)
  done
  TOKENS_AT=$SECONDS
  write_clients
}
[ "$CLIENTS" = many ] && write_clients

echo "list pages: $PAGE_1MB ($size_1mb bytes), $PAGE_6MB ($size_6mb bytes)"
echo "history: $HISTORY ($size_history bytes, $HISTORY_MESSAGES messages)"

# ---- rows ----

# row_spec ROW: sets DESC, PATHQ (path and query), CONNS, THREADS, ARGS (wrk).
row_spec() {
  ARGS=()
  THREADS=2
  STREAMS=""
  MODE=address
  case "$1" in
    health) DESC="GET /health"; PATHQ=/health; CONNS=64 ;;
    auth_me) DESC="GET /api/v1/auth/me, bearer"; PATHQ=/api/v1/auth/me; CONNS=1000; THREADS=4
             ARGS=(-H "Authorization: Bearer $TOKEN") ;;
    users_me) DESC="GET /api/v1/users/me, cookie"; PATHQ=/api/v1/users/me; CONNS=64; ARGS=(-H "Cookie: $COOKIE") ;;
    login) DESC="POST /api/v1/auth/login ($LOGIN_ACCOUNTS accounts)"; PATHQ=/api/v1/auth/login; CONNS=16; THREADS=4
           ARGS=(-s "$WORK/login.lua") ;;
    list_1mb_16) DESC="GET …/posts?limit=$list_n ($((size_1mb / 1024)) KiB)"; PATHQ=$PAGE_1MB; CONNS=16 ;;
    list_1mb_64) DESC="GET …/posts?limit=$list_n ($((size_1mb / 1024)) KiB)"; PATHQ=$PAGE_1MB; CONNS=64 ;;
    list_1mb_1k) DESC="GET …/posts?limit=$list_n ($((size_1mb / 1024)) KiB)"; PATHQ=$PAGE_1MB; CONNS=1000; THREADS=4 ;;
    page_6mb_64) DESC="GET …/posts?limit=100 ($((size_6mb / 1024)) KiB)"; PATHQ=$PAGE_6MB; CONNS=64; THREADS=4 ;;
    page_6mb) DESC="GET …/posts?limit=100 ($((size_6mb / 1024)) KiB)"; PATHQ=$PAGE_6MB; CONNS=256; THREADS=4 ;;
    history) DESC="GET …/messages?limit=50, member"; PATHQ=$HISTORY; CONNS=64
             ARGS=(-H "Authorization: Bearer $TOKEN") ;;
    h2_health) DESC="GET /health, HTTP/2 x 16 streams"; PATHQ=/health; CONNS=16; STREAMS=16 ;;
    h2_auth_me) DESC="GET /api/v1/auth/me, bearer, HTTP/2 x 16 streams"; PATHQ=/api/v1/auth/me; CONNS=64; STREAMS=16
                ARGS=(-H "Authorization: Bearer $TOKEN") ;;
    cpu_404) DESC="CPU µs per 404 (GET /no/such/path)"; PATHQ=/no/such/path; CONNS=64 ;;
    idle_memory) DESC="bytes per idle keep-alive connection"; PATHQ=/no/such/path; CONNS=$IDLE_COUNT ;;
  esac
  case "$1" in auth_me|history) MODE=bearer ;; users_me) MODE=cookie ;; login) MODE=login ;; esac
  # wrk's arguments: in the many form, the clients' script (the single
  # client's headers stay ARGS, for the row's first request and h2load).
  WRK_ARGS=("${ARGS[@]}")
  [ "$CLIENTS" = many ] && WRK_ARGS=(-s "$WORK/clients.lua")
  THREADS=${WRK_THREADS:-$THREADS}
}

# Process CPU time (user + system) in clock ticks.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
HZ=$(getconf CLK_TCK)

# settle: waits (SETTLE_MAX at most) until both servers are quiet, under
# SETTLE_CPU percent of one core over half a second each. A server can go on
# working after a run's clients have gone (answers to connections closed
# mid-answer, memory handed back); without the wait that tail would land on
# whichever side runs next. Prints how long it waited when it had to.
settle() {
  local begin=$SECONDS samples=0 quiet t0b t0c t1b t1c limit
  limit=$(( HZ * SETTLE_CPU / 200 ))
  while :; do
    t0b=$(cpu_ticks "$PID_base"); t0c=$(cpu_ticks "$PID_current")
    sleep 0.5
    t1b=$(cpu_ticks "$PID_base"); t1c=$(cpu_ticks "$PID_current")
    samples=$((samples + 1))
    quiet=1
    [ $((t1b - t0b)) -le "$limit" ] && [ $((t1c - t0c)) -le "$limit" ] || quiet=0
    if [ "$quiet" = 1 ] || [ $((SECONDS - begin)) -ge "$SETTLE_MAX" ]; then break; fi
  done
  if [ "$quiet" = 0 ]; then
    echo "  (servers still busy after ${SETTLE_MAX} s: base $((t1b - t0b)), current $((t1c - t0c)) ticks in 0.5 s)"
  elif [ "$samples" -gt 1 ]; then
    echo "  (waited $(( (samples - 1) * 5 / 10 )).$(( (samples - 1) * 5 % 10 )) s for the servers to settle)"
  fi
}

# The round's figures go to $WORK/results, one line each:
#   row side round value p99_ms connect read write timeout non2xx
RESULTS=$WORK/results
: >"$RESULTS"

# measure ROW SIDE ROUND
measure() {
  local row="$1" side="$2" round="$3"
  local port="PORT_$side" pid="PID_$side"
  if [ "$row" = idle_memory ]; then
    local fresh_port=$((${!port} + 2)) value errors=0
    start_server "$side" "$fresh_port"
    local fresh=$STARTED_PID
    curl -s -o /dev/null "http://127.0.0.1:$fresh_port/no/such/path"
    sleep 0.5
    value=$(python3 "$HERE/idle_connections.py" "$fresh_port" /no/such/path "$IDLE_COUNT" "$fresh") || {
      value=0
      errors=1
    }
    stop_server "$fresh"
    echo "$row $side $round $value - 0 $errors 0 0 0" >>"$RESULTS"
    printf '  round %s %-7s %12.0f bytes per connection\n' "$round" "$side" "$value"
    return
  fi
  local t0 t1 out
  settle
  if [ -n "$STREAMS" ]; then
    # h2load: its rate, its mean time a request in place of a p99, failed
    # requests as read errors, timeouts, and answers other than 2xx.
    h2load -c"$CONNS" -m"$STREAMS" -t"$THREADS" -D"${DURATION%s}" "${ARGS[@]}" "http://127.0.0.1:${!port}$PATHQ" |
      awk -v row="$row" -v side="$side" -v round="$round" '
        function ms(s) { if (s ~ /us$/) return s * 0.001; if (s ~ /ms$/) return s + 0; if (s ~ /s$/) return s * 1000; return s + 0 }
        /^finished in/ { rate = $4 }
        /^requests:/ { gsub(",", ""); failed = $10; timeout = $14 }
        /^status codes:/ { gsub(",", ""); other = $5 + $7 + $9 }
        /^time for request:/ { mean = ms($6) }
        END { printf "%s %s %s %s %s %d %d %d %d %d\n", row, side, round, rate + 0, mean + 0, 0, failed - timeout, 0, timeout, other }' |
      tee -a "$RESULTS" |
      awk '{ printf "  round %s %-7s %12.2f req/s, mean %.2f ms, failed %d, timeouts %d, non-2xx %d\n", $3, $2, $4, $5, $7, $9, $10 }'
    return
  fi
  t0=$(cpu_ticks "${!pid}")
  out=$(WRK_CLIENTS=$MODE wrk -t"$THREADS" -c"$CONNS" -d"$DURATION" --timeout "$WRK_TIMEOUT" --latency "${WRK_ARGS[@]}" \
    "http://127.0.0.1:${!port}$PATHQ")
  t1=$(cpu_ticks "${!pid}")
  awk -v row="$row" -v side="$side" -v round="$round" -v ticks=$((t1 - t0)) -v hz="$HZ" '
    function ms(s) {
      if (s ~ /us$/) return s * 0.001
      if (s ~ /ms$/) return s + 0
      if (s ~ /m$/) return s * 60000
      if (s ~ /s$/) return s * 1000
      return s + 0
    }
    $1 == "99%" { p99 = ms($2) }
    /requests in/ { requests = $1 }
    /Socket errors/ { gsub(",", ""); c = $4; r = $6; w = $8; t = $10 }
    /Non-2xx/ { non2xx = $NF }
    /Requests\/sec/ { rate = $2 }
    END {
      value = (row == "cpu_404") ? ((requests > 0) ? ticks / hz * 1e6 / requests : 0) : rate
      printf "%s %s %s %s %s %d %d %d %d %d\n", row, side, round, value, p99, c, r, w, t, non2xx
    }' <<<"$out" | tee -a "$RESULTS" |
    awk -v unit="$([ "$row" = cpu_404 ] && echo "µs/request" || echo "req/s")" '{
      printf "  round %s %-7s %12.2f %s, p99 %.2f ms, socket errors %d/%d/%d/%d, non-2xx %d\n",
        $3, $2, $4, unit, $5, $6, $7, $8, $9, $10 }'
}

# First answer of each side, so that a row that cannot work says so before
# its rounds (a 404 is cpu_404's answer). Sets CHECK_FAILED to why the
# current side's answer rules the row out, or to nothing.
check_row() {
  local row="$1" side port code
  CHECK_FAILED=""
  [ "$row" = idle_memory ] && return 0
  for side in base current; do
    port="PORT_$side"
    if [ "$row" = login ]; then
      code=$(curl -s -o /dev/null -w '%{http_code} %{size_download}' -H 'content-type: application/json' \
        -d "{\"email\":\"hlogin${stamp}x1@example.com\",\"password\":\"bench-password-1\"}" \
        "http://127.0.0.1:${!port}$PATHQ" || true)
    else
      code=$(curl -s -o /dev/null -w '%{http_code} %{size_download}' ${STREAMS:+--http2-prior-knowledge} \
        "${ARGS[@]}" "http://127.0.0.1:${!port}$PATHQ" || true)
    fi
    echo "  $side answers ${code% *}, ${code#* } bytes"
    if [ "$side" = current ]; then
      if [ "$row" = cpu_404 ]; then
        [[ "$code" == "404 "* ]] || CHECK_FAILED="current answers ${code% *}, not 404"
      else
        [[ "$code" == 2??" "* ]] || CHECK_FAILED="current answers ${code% *}"
      fi
    fi
  done
}

# warm ROW SIDE SECONDS: an unmeasured run of the row's load on one side.
warm() {
  local port="PORT_$2"
  [ "$3" = 0 ] || [ "$3" = 0s ] && return 0
  if [ -n "$STREAMS" ]; then
    h2load -c"$CONNS" -m"$STREAMS" -t"$THREADS" -D"${3%s}" "${ARGS[@]}" "http://127.0.0.1:${!port}$PATHQ" >/dev/null
    return
  fi
  WRK_CLIENTS=$MODE wrk -t"$THREADS" -c"$CONNS" -d"$3" --timeout "$WRK_TIMEOUT" "${WRK_ARGS[@]}" \
    "http://127.0.0.1:${!port}$PATHQ" >/dev/null
}

# Every row's load on each server before any row is measured (see the
# header); the idle_memory row runs on fresh servers of its own.
warm_all() {
  local side row
  for side in base current; do
    echo "warming the $side server with every row ($WARM_ALL each) ..."
    for row in $ALL_ROWS; do
      [ "$row" = idle_memory ] && continue
      fresh_token
      fresh_tokens
      row_spec "$row"
      warm "$row" "$side" "$WARM_ALL"
    done
  done
}

# An unmeasured run on each side just before a row's rounds, so that its
# first run does not pay for what the previous row left in the caches.
warm_up() {
  local side
  [ "$1" = idle_memory ] && return 0
  for side in base current; do warm "$1" "$side" "$WARMUP"; done
}

# order ROUND: the order of the runs of a round, ABBA and BAAB by turns.
order() {
  if (( $1 % 2 )); then echo "base current current base"; else echo "current base base current"; fi
}

SUMMARY=$WORK/summary
: >"$SUMMARY"
failed=0

# summarize ROW: the row's verdict from its rounds.
summarize() {
  local row="$1" line
  line=$(awk -v row="$row" -v desc="$DESC" -v conns="$CONNS" '
    function median(list, n,   i, j, t) {
      for (i = 2; i <= n; i++) for (j = i; j > 1 && list[j - 1] > list[j]; j--) {
        t = list[j]; list[j] = list[j - 1]; list[j - 1] = t }
      return (n % 2) ? list[(n + 1) / 2] : (list[n / 2] + list[n / 2 + 1]) / 2
    }
    $1 == row {
      s = $2; n[s]++
      v[s, n[s]] = $4; p[s, n[s]] = $5
      c[s] += $6; r[s] += $7; w[s] += $8; t[s] += $9; x[s] += $10
    }
    END {
      for (k = 1; k <= n["base"]; k++) { bv[k] = v["base", k]; bp[k] = p["base", k] }
      for (k = 1; k <= n["current"]; k++) { cv[k] = v["current", k]; cp[k] = p["current", k] }
      base = median(bv, n["base"]); cur = median(cv, n["current"])
      ratio = (base > 0) ? cur / base : 0
      cost = (row == "cpu_404" || row == "idle_memory")
      why = ""
      if (cost) { if (ratio > 1.05) why = why " cost ratio > 1.05" }
      else if (cur == 0) why = why " nothing answered"
      else if (ratio < 0.95) why = why " ratio < 0.95"
      if (row != "idle_memory") {
        pb = median(bp, n["base"]); pc = median(cp, n["current"])
        pr = (pb > 0) ? pc / pb : 0
        if (pr > 1.2) why = why " p99 ratio > 1.2"
        p99 = sprintf("%.2f | %.2f | %.2f", pb, pc, pr)
      } else p99 = "– | – | –"
      # Any error of the current side fails the row, whether or not the
      # base had it too: an error answered fast is no rate.
      if (c["current"] > 0) why = why " connect errors"
      if (r["current"] > 0) why = why ((row == "idle_memory") ? " measure failed" : " read errors")
      if (w["current"] > 0) why = why " write errors"
      if (t["current"] > 0) why = why " timeouts"
      if (row != "cpu_404" && x["current"] > 0) why = why " non-2xx"
      unit = (row == "cpu_404") ? "µs/req" : (row == "idle_memory") ? "bytes/conn" : "req/s"
      verdict = (why == "") ? "ok" : "FAIL:" why
      printf "| %s | %s | %s | %s | %.1f | %.1f | %.3f | %s | %d/%d/%d/%d, %d | %d/%d/%d/%d, %d | %s |\n",
        row, desc, conns, unit, base, cur, ratio, p99,
        c["base"], r["base"], w["base"], t["base"], x["base"],
        c["current"], r["current"], w["current"], t["current"], x["current"], verdict
    }' "$RESULTS")
  echo "$line" >>"$SUMMARY"
  awk -F' [|] ' '{
    printf "  median: base %s, current %s %s, ratio %s; p99 ms: base %s, current %s, ratio %s\n", $5, $6, $4, $7, $8, $9, $10
    printf "  socket errors connect/read/write/timeout, non-2xx: base %s; current %s\n", $11, $12
    sub(/ [|]$/, "", $13); printf "  %s\n", $13 }' <<<"$line"
  [[ "$line" == *"FAIL"* ]] && failed=1
  return 0
}

echo "base $SHORT on :$BASE_PORT, current tree ($(git -C "$ROOT" rev-parse --short HEAD)$(
  git -C "$ROOT" diff --quiet HEAD -- src 2>/dev/null || echo ", src modified")) on :$CURRENT_PORT;" \
  "$ROUNDS rounds of $DURATION each (ABBA, BAAB, ...); load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo "clients: $([ "$CLIENTS" = many ] && echo "$MANY_ACCOUNTS accounts, $MANY_ADDRESSES addresses (X-Forwarded-For)" || echo "one a row");" \
  "turns ${HTTP_TURNS_PER_CLIENT:-default} a client, ${HTTP_TURN_QUEUE_PER_CLIENT:-default} waiting${SERVER_CPUS:+; servers on cores $SERVER_CPUS, services on $SERVICE_CPUS}"
warm_all
for row in $ROWS; do
  fresh_token
  fresh_tokens
  row_spec "$row"
  echo
  echo "== $row: $DESC, $CONNS connections"
  check_row "$row"
  if [ -n "$CHECK_FAILED" ]; then
    echo "  FAIL: $CHECK_FAILED"
    echo "| $row | $DESC | $CONNS | – | – | – | – | – | – | – | – | – | FAIL: $CHECK_FAILED |" >>"$SUMMARY"
    failed=1
    continue
  fi
  warm_up "$row"
  for round in $(seq "$ROUNDS"); do
    for side in $(order "$round"); do measure "$row" "$side" "$round"; done
  done
  summarize "$row"
done

echo
echo "base $SHORT vs current, $ROUNDS rounds (ABBA/BAAB) of $DURATION runs, medians over $((2 * ROUNDS)) runs a side;" \
  "ratios are current ÷ base; errors are socket connect/read/write/timeout, non-2xx summed over the runs;" \
  "load average now $(cut -d' ' -f1-3 /proc/loadavg)"
echo
echo "| row | route / measure | conns | unit | base | current | ratio | p99 base ms | p99 current ms | p99 ratio | errors base | errors current | verdict |"
echo "|---|---|---|---|---|---|---|---|---|---|---|---|---|"
cat "$SUMMARY"
exit "$failed"
