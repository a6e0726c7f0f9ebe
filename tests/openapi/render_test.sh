#!/usr/bin/env bash
# Renders the API browser page in headless Chromium and checks that the
# operations of the served document appear in the page. Exits 77 (skipped)
# only when Chromium is not installed.
# Usage: render_test.sh PATH_TO_openapi_docs_server
set -euo pipefail

server_bin=${1:?usage: render_test.sh SERVER_BINARY}
chromium_bin=$(command -v chromium || command -v chromium-browser || true)
if [ -z "$chromium_bin" ]; then
  echo "render_test: chromium is not installed (apt-get install chromium); skipped"
  exit 77
fi

work=$(mktemp -d)
server_pid=
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  if [ -n "${KEEP_DOM:-}" ]; then cp "$work/dom.html" "$KEEP_DOM" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

"$server_bin" >"$work/port" 2>"$work/server.log" &
server_pid=$!
for _ in $(seq 1 100); do
  [ -s "$work/port" ] && break
  sleep 0.1
done
port=$(head -n1 "$work/port")
if [ -z "$port" ]; then
  echo "render_test: the server printed no port"; cat "$work/server.log"; exit 1
fi

timeout 90 "$chromium_bin" --headless --no-sandbox --disable-gpu --no-first-run \
  --disable-background-networking --disable-component-update --disable-sync \
  --user-data-dir="$work/profile" --virtual-time-budget=10000 \
  --dump-dom "http://127.0.0.1:$port/api/docs/" >"$work/dom.html" 2>"$work/chromium.log" || {
  echo "render_test: chromium failed"; tail -n 20 "$work/chromium.log"; exit 1; }

fail=0
check() {  # check DESCRIPTION PATTERN: the rendered page must match PATTERN
  if grep -Eq -- "$2" "$work/dom.html"; then echo "ok: $1"; else echo "MISSING: $1"; fail=1; fi
}
# The document loaded and rendered: the info block with title and
# version, which only the script can build from the fetched document.
check "rendered title and version" 'class="title">Davrel API<span><small><pre class="version"> ?0\.1\.0 ?</pre>'
check "OpenAPI version stamp" 'OAS 3\.1'
# Operation blocks with their method and path.
check "operation block of GET /health" 'id="operations-health-health_check"'
check "operation block of PATCH /api/v1/social/posts/{id}" 'id="operations-social-update_post"'
check "GET block class" 'opblock opblock-get'
check "path text" 'data-path="/api/v1/vantles/\{slug\}/members"'
# The bearer scheme makes the Authorize button appear.
check "authorize button" 'btn authorize'
# The undocumented route is not listed.
if grep -q 'data-path="/api/v1/admin/changelog"' "$work/dom.html"; then echo "UNEXPECTED: admin changelog listed"; fail=1; fi
# Every operation of the fixture, and nothing more.
methods=$(grep -o 'opblock-summary-method">[A-Z]*' "$work/dom.html" | wc -l)
if [ "$methods" -eq 9 ]; then echo "ok: 9 operations"; else echo "WRONG: $methods operations, expected 9"; fail=1; fi
if [ "$fail" -ne 0 ]; then
  echo "render_test: the page did not render as expected; first bytes of the DOM:"; head -c 2000 "$work/dom.html"; echo
  exit 1
fi
echo "render_test: passed"
