#!/usr/bin/env bash
# PATCH /api/v1/users/me (the display name: an UPDATE, then the profile's
# SELECT) against pgbench running the same two statements for the same
# account. See bench_env.sh for the settings.
set -euo pipefail
source "$(dirname "$0")/bench_env.sh"
bench_setup
lua="$BENCH_WORK/patch.lua"
cat > "$lua" <<'LUA'
wrk.method = "PATCH"
wrk.body = '{"display_name":"Bench Patched"}'
wrk.headers["Content-Type"] = "application/json"
LUA
server=$(wrk_rate "$SERVER_URL/api/v1/users/me" -s "$lua" -H "Authorization: Bearer $BENCH_TOKEN")
reference=$(pgbench_rate -D uid="$BENCH_USER_ID" <<'SQL'
UPDATE users SET updated_at = NOW(), display_name = 'Bench Patched' WHERE id = :uid;
SELECT id, email, username, display_name, avatar_url, bio, mfa_enabled, subscription::text, created_at FROM users WHERE id = :uid;
SQL
)
print_row "PATCH /api/v1/users/me vs pgbench its statements" "$server" "$reference" "req/s"
