#!/usr/bin/env bash
# CPU time per request: the server answering 404 (router, cross-origin layer,
# spans) against nginx answering a static body of the same size, as many
# nginx workers as the server has I/O threads. CPU is user + system time of
# the serving processes over the wrk run, divided by the requests served.
# See bench_env.sh for the settings.
set -euo pipefail
source "$(dirname "$0")/bench_env.sh"
bench_setup
bench_nginx
hz=$(getconf CLK_TCK)
# Prints microseconds of CPU per request for URL, measured on PIDS.
cpu_per_request() {
  local url="$1"; shift
  local t0 t1 out n
  t0=$(cpu_ticks "$@")
  out=$(wrk -t2 -c"$CONNECTIONS" -d"$DURATION" "$url")
  t1=$(cpu_ticks "$@")
  n=$(awk '/requests in/ {print $1}' <<<"$out")
  awk -v d=$((t1 - t0)) -v hz="$hz" -v n="$n" 'BEGIN { printf "%.2f\n", d / hz * 1e6 / n }'
}
server=$(cpu_per_request "$SERVER_URL/no/such/path" "$SERVER_PID")
reference=$(cpu_per_request "$NGINX_URL" $(nginx_workers))
awk -v a="$server" -v b="$reference" 'BEGIN {
  printf "CPU per 404 request vs nginx: server %.2f us, reference %.2f us, ratio %.2f\n", a, b, a / b }'
