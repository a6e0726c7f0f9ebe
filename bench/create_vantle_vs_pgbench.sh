#!/usr/bin/env bash
# POST /api/v1/vantles (two look-ups, then one transaction: the vantle, its
# namespace entry, the owner's membership and the default template's four
# channels) against pgbench running the same statements, each request with a
# slug of its own. See bench_env.sh for the settings.
set -euo pipefail
source "$(dirname "$0")/bench_env.sh"
bench_setup
nonce=$(date +%s%N | tail -c 9)
lua="$BENCH_WORK/vantle.lua"
cat > "$lua" <<LUA
local counter = 0
local threads = 0
id = 0
function setup(thread)
  threads = threads + 1
  thread:set("id", threads)
end
function init(args)
  counter = 0
  wrk.headers["Content-Type"] = "application/json"
end
request = function()
  counter = counter + 1
  local slug = string.format("w$nonce-%d-%d", id, counter)
  local body = string.format('{"name":"Bench %s","slug":"%s"}', slug, slug)
  return wrk.format("POST", nil, nil, body)
end
LUA
server=$(wrk_rate "$SERVER_URL/api/v1/vantles" -s "$lua" -H "Authorization: Bearer $BENCH_TOKEN")
reference=$(pgbench_rate -D uid="$BENCH_USER_ID" -D nonce="$nonce" <<'SQL'
\set r random(1, 999999999999)
SELECT EXISTS(SELECT 1 FROM vantles WHERE slug = 'p' || :nonce || '-' || :client_id || '-' || :r);
SELECT EXISTS(SELECT 1 FROM namespace WHERE name = LOWER('p' || :nonce || '-' || :client_id || '-' || :r));
BEGIN;
INSERT INTO vantles (name, slug, description, owner_id, is_public) VALUES ('Bench', 'p' || :nonce || '-' || :client_id || '-' || :r, NULL, :uid, true) RETURNING id AS vid, created_at AS cat \gset
INSERT INTO namespace (name, entity_type, entity_id) VALUES (LOWER('p' || :nonce || '-' || :client_id || '-' || :r), 'vantle', :vid);
INSERT INTO vantle_members (vantle_id, user_id, storage_contributed, joined_at) VALUES (:vid, :uid, 0, :cat);
INSERT INTO text_vantles (vantle_id, name, position) VALUES (:vid, 'general', 0);
INSERT INTO text_vantles (vantle_id, name, position) VALUES (:vid, 'announcements', 1);
INSERT INTO voice_vantles (vantle_id, name, position) VALUES (:vid, 'Lobby', 0);
INSERT INTO file_vantles (vantle_id, name, position) VALUES (:vid, 'shared', 0);
COMMIT;
SQL
)
print_row "POST /api/v1/vantles vs pgbench its statements" "$server" "$reference" "req/s"
