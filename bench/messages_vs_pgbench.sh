#!/usr/bin/env bash
# GET /api/v1/vantles/{slug}/text-vantles/{id}/messages?limit=50 on a text
# vantle holding 100,000 messages, against pgbench running the statements the
# route runs (the caller's access, then the page) with prepared statements
# and the server pool's concurrency (20 clients).
# See bench_env.sh for the settings; MESSAGES changes the message count.
set -euo pipefail
source "$(dirname "$0")/bench_env.sh"
bench_setup
MESSAGES=${MESSAGES:-100000}
export PGBENCH_CLIENTS=${PGBENCH_CLIENTS:-20}

# A vantle of the bench account with one text vantle, filled in one statement.
slug="msgbench$(date +%s%N | tail -c 10)"
curl -sf -o /dev/null -H "Authorization: Bearer $BENCH_TOKEN" -H 'content-type: application/json' \
  -d "{\"name\":\"Message bench\",\"slug\":\"$slug\"}" "$SERVER_URL/api/v1/vantles"
channel=$(curl -sf -H "Authorization: Bearer $BENCH_TOKEN" -H 'content-type: application/json' \
  -d '{"name":"bench"}' "$SERVER_URL/api/v1/vantles/$slug/text-vantles" |
  python3 -c 'import json,sys; print(json.load(sys.stdin)["id"])')
psql -q "$DATABASE_URL" -c "INSERT INTO messages (text_vantle_id, author_id, content, created_at)
  SELECT '$channel', '$BENCH_USER_ID', 'bench message ' || i, NOW() - (i || ' milliseconds')::interval
  FROM generate_series(1, $MESSAGES) AS i" -c "ANALYZE messages"

server=$(wrk_rate "$SERVER_URL/api/v1/vantles/$slug/text-vantles/$channel/messages?limit=50" \
  -H "Authorization: Bearer $BENCH_TOKEN")

# pgbench_rate sends unnamed statements; this row compares with prepared ones.
# The same two statements, in the same order, as src/domains/channels/sql.hpp.
script=$(mktemp /tmp/davrel-bench-pgbench.XXXXXX.sql)
cat > "$script" <<'SQL'
SELECT v.id AS vantle_id, EXISTS(SELECT 1 FROM vantle_members vm WHERE vm.vantle_id = v.id AND vm.user_id = :user) AS member, EXISTS(SELECT 1 FROM text_vantles tv WHERE tv.id = :channel AND tv.vantle_id = v.id) AS channel_found FROM vantles v WHERE v.slug = :slug;
SELECT m.id, m.text_vantle_id, m.author_id, u.username AS author_username, m.content, m.created_at, m.edited_at FROM messages m JOIN users u ON m.author_id = u.id WHERE m.text_vantle_id = :channel ORDER BY m.created_at DESC LIMIT 50;
SQL
reference=$(pgbench -n -M prepared -c "$PGBENCH_CLIENTS" -j 2 -T "${DURATION%s}" -D channel="$channel" \
  -D user="$BENCH_USER_ID" -D slug="$slug" \
  -f "$script" "$DATABASE_URL" 2>/dev/null | awk '/^tps = / {print $3}')
rm -f "$script"
print_row "GET …/messages?limit=50 ($MESSAGES messages) vs pgbench -M prepared its statements" "$server" "$reference" "req/s"
