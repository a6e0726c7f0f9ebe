#!/usr/bin/env bash
# Sets up, builds everything, starts the services on the test ports and runs
# every test. Exits non-zero when anything fails.
# CTEST_PARALLEL_LEVEL sets how many tests run at once (default: one per core).
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
cd "$ROOT"

bash scripts/setup.sh
bash scripts/build.sh "$ROOT/build"
bash scripts/services.sh start test

eval "$(bash scripts/services.sh env test | sed 's/^/export TEST_/')"
export DAVREL_TEST_DATABASE_URL="$TEST_DATABASE_URL"
export DAVREL_TEST_VALKEY_URL="$TEST_VALKEY_URL"
export DAVREL_TEST_NATS_URL="$TEST_NATS_URL"
export DAVREL_TEST_SEAWEEDFS_URL="$TEST_SEAWEEDFS_URL"
export NO_COLOR=1

cd "$ROOT/build"
ctest --output-on-failure --timeout 600 -j"${CTEST_PARALLEL_LEVEL:-$(nproc)}"
