# Sourced by the side-by-side benchmark scripts (bench/*_vs_*.sh, run_all.sh).
# Starts, once per shell, what every row needs: the Release server against the
# local dev services (spans filtered out, as in production), a signed-up user
# with a bearer token and a session cookie. A script run on its own starts
# them itself; run_all.sh starts them once and runs every row.
#
# Settings (environment): DURATION (10s), CONNECTIONS (64 wrk connections),
# PGBENCH_CLIENTS (as CONNECTIONS), SERVER_PORT (55821), BUILD_DIR (build-rel),
# NO_BUILD (set: run the server already in BUILD_DIR, which may be another
# tree's), SERVER_CPUS (a taskset list, e.g. 0,1: the servers run on those
# cores only; run the script itself under taskset on the others to keep the
# clients off them), DAVREL_SERVICE_PORT_OFFSET (the services' port offset,
# as for services.sh).

BENCH_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
DURATION=${DURATION:-10s}
CONNECTIONS=${CONNECTIONS:-64}
SERVER_PORT=${SERVER_PORT:-55821}
BUILD=${BUILD_DIR:-$BENCH_ROOT/build-rel}
SERVER_URL="http://127.0.0.1:$SERVER_PORT"
# shellcheck source=bench/nginx.sh
source "$BENCH_ROOT/bench/nginx.sh"

# Requests per second reported by wrk; extra arguments go to wrk (-s, -H).
# Answers other than 2xx/3xx are reported on stderr: a rate of errors is no rate.
wrk_rate() {
  local url="$1"; shift
  local out
  out=$(wrk -t2 -c"$CONNECTIONS" -d"$DURATION" "$@" "$url")
  if grep -q 'Non-2xx\|Socket errors' <<<"$out"; then
    echo "warning: $url: $(grep 'Non-2xx\|Socket errors' <<<"$out" | tr -s ' ')" >&2
  fi
  awk '/Requests\/sec/ {print $2}' <<<"$out"
}

# CPU time (user + system, in clock ticks) of the processes given.
cpu_ticks() {
  local total=0 pid t
  for pid in "$@"; do
    t=$(awk '{print $14 + $15}' "/proc/$pid/stat" 2>/dev/null || echo 0)
    total=$((total + t))
  done
  echo "$total"
}

# nginx with as many workers as the server has I/O threads (one per core),
# answering GET / with a body of the given size (sets NGINX_PID, NGINX_URL).
bench_nginx() {
  [ -n "${NGINX_PID:-}" ] && return 0
  local size
  size=$(curl -s "$SERVER_URL/no/such/path" | wc -c)
  mkdir -p "$BENCH_WORK/nginx"
  start_nginx "$BENCH_WORK/nginx" "${NGINX_PORT:-55822}" "$(nproc)" "$size" application/json >/dev/null 2>&1
  BENCH_NGINX_SIZE=$size
  BENCH_OWNS_NGINX=1
  trap bench_teardown EXIT
  NGINX_URL="http://127.0.0.1:${NGINX_PORT:-55822}/"
  curl -sf -o /dev/null "$NGINX_URL" --retry 50 --retry-connrefused --retry-delay 0
  export NGINX_PID NGINX_URL BENCH_NGINX_SIZE
}

# The worker processes of the nginx started above.
nginx_workers() { pgrep -P "$NGINX_PID" | tr '\n' ' '; }

# Transactions per second reported by pgbench for the script on stdin, with
# the statements sent the way the server sends them (extended protocol, each
# statement prepared once per connection), by as many clients as wrk has
# connections (the same concurrency). PGBENCH_CLIENTS overrides that, for
# instance 20, the most statements the server's pool can have in flight.
pgbench_rate() {
  local script
  script=$(mktemp /tmp/davrel-bench-pgbench.XXXXXX.sql)
  cat > "$script"
  local secs=${DURATION%s}
  pgbench -n -M prepared -c "${PGBENCH_CLIENTS:-$CONNECTIONS}" -j 2 -T "$secs" "$@" -f "$script" "$DATABASE_URL" 2>/dev/null |
    awk '/^tps = / {print $3}'
  rm -f "$script"
}

# "label: server X, reference Y, ratio Z" for two rates.
print_row() {
  awk -v l="$1" -v a="$2" -v b="$3" -v u="$4" 'BEGIN {
    r = (b > 0) ? a / b : 0
    printf "%s: server %.0f %s, reference %.0f %s, ratio %.2f\n", l, a, u, b, u, r }'
}

# Starts a server on PORT (sets STARTED_PID); the caller stops it. Its log
# filter is BENCH_SERVER_LOG (davrel_server=info): say
# BENCH_SERVER_LOG=davrel_server=info,davrel_http::server=debug to see why
# connections were closed. SERVER_NOFILE, when set, is the descriptor limit
# (soft and hard) the server starts with; SERVER_CPUS, the cores it runs on.
start_server() {
  (cd "$BENCH_WORK" && { [ -z "${SERVER_NOFILE:-}" ] || ulimit -n "$SERVER_NOFILE"; } &&
    HOST=127.0.0.1 PORT=$1 NO_COLOR=1 DAVREL_LOG="${BENCH_SERVER_LOG:-davrel_server=info}" \
    JWT_SECRET=bench-secret-not-for-production-0123456789 \
    exec ${SERVER_CPUS:+taskset -c "$SERVER_CPUS"} "$BUILD/davrel_server") \
    >>"$BENCH_WORK/server-$1.log" 2>&1 &
  STARTED_PID=$!
  curl -sf -o /dev/null "http://127.0.0.1:$1/health" --retry 100 --retry-connrefused --retry-delay 0 --retry-max-time 60
}

bench_setup() {
  [ -n "${BENCH_READY:-}" ] && return 0
  if [ -z "${NO_BUILD:-}" ]; then
    cmake -G Ninja -S "$BENCH_ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_CXX_COMPILER=clang++-16 -DCMAKE_C_COMPILER=clang-16 -DDAVREL_BUILD_TESTS=OFF >/dev/null
    ninja -C "$BUILD" davrel_server davrel_objectstore >/dev/null
  fi
  bash "$BENCH_ROOT/scripts/services.sh" start dev >/dev/null
  eval "$(bash "$BENCH_ROOT/scripts/services.sh" env dev | sed 's/^/export /')"
  BENCH_WORK=$(mktemp -d /tmp/davrel-bench.XXXXXX)
  chmod 755 "$BENCH_WORK"
  start_server "$SERVER_PORT"
  SERVER_PID=$STARTED_PID
  BENCH_OWNS_SERVER=1
  trap bench_teardown EXIT
  # One account for every row: its token, its session cookie and its id.
  local name="bench$(date +%s%N | tail -c 10)"
  local reply
  reply=$(curl -sf -D "$BENCH_WORK/headers" -H 'content-type: application/json' \
    -d "{\"email\":\"$name@example.com\",\"password\":\"bench-password-1\",\"username\":\"$name\",\"display_name\":\"Bench\"}" \
    "$SERVER_URL/api/v1/auth/register")
  BENCH_TOKEN=$(python3 -c 'import json,sys; print(json.load(sys.stdin)["access_token"])' <<<"$reply")
  BENCH_USER_ID=$(python3 -c 'import json,sys; print(json.load(sys.stdin)["user"]["id"])' <<<"$reply")
  BENCH_COOKIE=$(awk 'tolower($1) == "set-cookie:" {split($2, a, ";"); print a[1]}' "$BENCH_WORK/headers" | tr -d '\r')
  export BENCH_READY=1 BENCH_TOKEN BENCH_USER_ID BENCH_COOKIE BENCH_WORK SERVER_PID
}

# Stops only what this shell started.
bench_teardown() {
  [ -n "${BENCH_OWNS_NGINX:-}" ] && kill "$NGINX_PID" 2>/dev/null
  [ -n "${BENCH_OWNS_SERVER:-}" ] && kill "$SERVER_PID" 2>/dev/null
  wait 2>/dev/null || true
  # BENCH_KEEP_WORK=1 keeps the servers' logs (the folder is named on exit).
  if [ -n "${BENCH_KEEP_WORK:-}" ]; then
    echo "server logs kept in $BENCH_WORK" >&2
  elif [ -n "${BENCH_OWNS_SERVER:-}" ]; then
    rm -rf "$BENCH_WORK"
  fi
  return 0
}
