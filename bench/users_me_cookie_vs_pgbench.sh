#!/usr/bin/env bash
# GET /api/v1/users/me with the session cookie (one Valkey script that reads
# the session and renews it when it decodes, then the SELECT) against pgbench
# running the route's SELECT for the same account. See bench_env.sh for the
# settings.
set -euo pipefail
source "$(dirname "$0")/bench_env.sh"
bench_setup
server=$(wrk_rate "$SERVER_URL/api/v1/users/me" -H "Cookie: $BENCH_COOKIE")
reference=$(pgbench_rate -D uid="$BENCH_USER_ID" <<'SQL'
SELECT id, email, username, display_name, avatar_url, bio, mfa_enabled, subscription::text, created_at FROM users WHERE id = :uid;
SQL
)
print_row "GET /api/v1/users/me (cookie) vs pgbench its SELECT" "$server" "$reference" "req/s"
