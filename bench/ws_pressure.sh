#!/usr/bin/env bash
# WebSocket clients that make the server hold messages being assembled
# (ws_pressure.py), each row against a fresh server:
#   stalled  1,000 WebSockets, each with all but the last byte of a frame of
#            the largest message the server takes (64 KiB), stalled
#   slow     150 WebSockets, each sending such a frame in 16 pieces over the
#            hold
# all of the bench account. See bench_env.sh for the settings; SCENARIOS
# picks rows (default "stalled slow"), HOLD_SECONDS (15) how long each holds.
# The rows measure what each socket costs, so the fresh servers let one
# account open far more sockets than the default bound (32) does;
# WS_MAX_SOCKETS_PER_ACCOUNT (100000 here) sets it, e.g. to 32 to see the
# bound at work (the rest of the account's upgrades are answered 429).
set -euo pipefail
source "$(dirname "$0")/bench_env.sh"
bench_setup
here=$(cd "$(dirname "$0")" && pwd)
ulimit -n 8192

port=$((SERVER_PORT + 30))
fresh=""
stop_fresh() {
  # Only the fresh server is waited for here; the shared one is stopped
  # (and waited for) by bench_teardown.
  [ -n "$fresh" ] && kill "$fresh" 2>/dev/null && wait "$fresh" 2>/dev/null
  bench_teardown
}
trap stop_fresh EXIT

export WS_MAX_SOCKETS_PER_ACCOUNT=${WS_MAX_SOCKETS_PER_ACCOUNT:-100000}
for scenario in ${SCENARIOS:-stalled slow}; do
  start_server "$port"
  fresh=$STARTED_PID
  echo "server $(python3 "$here/ws_pressure.py" "$scenario" "$port" "$BENCH_TOKEN" "$fresh")"
  kill "$fresh"; wait "$fresh" 2>/dev/null || true; fresh=""
done
