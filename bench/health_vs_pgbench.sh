#!/usr/bin/env bash
# GET /health (one pooled SELECT 1) against pgbench running SELECT 1 with as
# many clients as wrk has connections. See bench_env.sh for the settings.
set -euo pipefail
source "$(dirname "$0")/bench_env.sh"
bench_setup
server=$(wrk_rate "$SERVER_URL/health")
reference=$(pgbench_rate <<<'SELECT 1;')
print_row "GET /health vs pgbench SELECT 1" "$server" "$reference" "req/s"
