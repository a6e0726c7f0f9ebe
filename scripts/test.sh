#!/usr/bin/env bash
# Sets up, builds everything, starts the services on the test ports and runs
# every test, then runs the suite again in a tree built with AddressSanitizer
# and UndefinedBehaviorSanitizer, together with a short pass of every fuzz
# target. Exits non-zero when anything fails. The test services are left
# running (it says so at the end, with the command that stops them).
# CTEST_PARALLEL_LEVEL sets how many tests run at once (default: one per core).
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
cd "$ROOT"

bash scripts/setup.sh
bash scripts/build.sh "$ROOT/build"
DAVREL_BUILD_TARGETS=sanitize_suite \
  bash scripts/build.sh "$ROOT/build-sanitize" -DDAVREL_SANITIZE=ON -DDAVREL_BUILD_BENCH=OFF
bash scripts/services.sh start test

eval "$(bash scripts/services.sh env test | sed 's/^/export TEST_/')"
export DAVREL_TEST_DATABASE_URL="$TEST_DATABASE_URL"
export DAVREL_TEST_VALKEY_URL="$TEST_VALKEY_URL"
export DAVREL_TEST_NATS_URL="$TEST_NATS_URL"
export DAVREL_TEST_SEAWEEDFS_URL="$TEST_SEAWEEDFS_URL"
export NO_COLOR=1

status=0
(cd "$ROOT/build" && ctest --output-on-failure --timeout 600 -j"${CTEST_PARALLEL_LEVEL:-$(nproc)}") || status=1

# Any sanitizer report ends the process with an error, which fails its test.
export ASAN_OPTIONS="abort_on_error=0:halt_on_error=1:detect_leaks=1:detect_stack_use_after_return=0:strict_string_checks=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
echo "== under AddressSanitizer and UndefinedBehaviorSanitizer, with the fuzz targets =="
(cd "$ROOT/build-sanitize" && ctest --output-on-failure --timeout 900 -j"${CTEST_PARALLEL_LEVEL:-$(nproc)}") || status=1

# They stay up, so that the next run, or a test run by hand, starts at once.
stop="scripts/services.sh stop test"
[ "${DAVREL_SERVICE_PORT_OFFSET:-0}" = 0 ] || stop="DAVREL_SERVICE_PORT_OFFSET=$DAVREL_SERVICE_PORT_OFFSET $stop"
echo "test: the test services are still running; stop them with: $stop"
exit "$status"
