#!/usr/bin/env bash
# GET /api/v1/auth/me with a bearer token against pgbench running the
# route's SELECT for the same account. See bench_env.sh for the settings.
set -euo pipefail
source "$(dirname "$0")/bench_env.sh"
bench_setup
server=$(wrk_rate "$SERVER_URL/api/v1/auth/me" -H "Authorization: Bearer $BENCH_TOKEN")
reference=$(pgbench_rate -D uid="$BENCH_USER_ID" <<'SQL'
SELECT email, username, display_name, avatar_url, bio, mfa_enabled, subscription::text, is_platform_admin, onboarding_completed, is_active FROM users WHERE id = :uid;
SQL
)
print_row "GET /api/v1/auth/me (bearer) vs pgbench its SELECT" "$server" "$reference" "req/s"
