#!/usr/bin/env bash
# Every side-by-side row in one go: starts the server and nginx once, runs
# each row script RUNS times (3) and prints each row's ratio as
# min / median / max. See bench_env.sh for the settings.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/bench_env.sh"
bench_setup
bench_nginx
RUNS=${RUNS:-3}
rows=(health_vs_pgbench auth_me_vs_pgbench users_me_cookie_vs_pgbench patch_users_me_vs_pgbench
      create_vantle_vs_pgbench messages_vs_pgbench idle_memory_vs_nginx cpu_404_vs_nginx)
declare -A ratios
for run in $(seq 1 "$RUNS"); do
  for row in "${rows[@]}"; do
    line=$(bash "$here/$row.sh")
    echo "run $run: $line"
    ratios[$row]+="$(awk '{print $NF}' <<<"$line") "
  done
done
echo
echo "ratios over $RUNS runs (min / median / max):"
for row in "${rows[@]}"; do
  tr ' ' '\n' <<<"${ratios[$row]}" | grep . | sort -g |
    awk -v r="$row" '{ v[NR] = $1 } END { printf "  %-28s %.2f / %.2f / %.2f\n", r, v[1], v[int((NR + 1) / 2)], v[NR] }'
done
