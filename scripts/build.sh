#!/usr/bin/env bash
# Configures (once) and builds with clang 16 and Ninja: everything, or only
# the given targets.
# Usage: scripts/build.sh [build-dir [target...]]   (default: build, all)
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${1:-$ROOT/build}"
shift || true
if [ ! -f "$BUILD/build.ninja" ]; then
  echo "build: configuring $BUILD (${CMAKE_BUILD_TYPE:-RelWithDebInfo})"
  cmake -S "$ROOT" -B "$BUILD" -G Ninja \
    -DCMAKE_BUILD_TYPE="${CMAKE_BUILD_TYPE:-RelWithDebInfo}" \
    -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 >/dev/null
fi
targets=()
for t in "$@"; do targets+=(--target "$t"); done
echo "build: ${*:-everything}"
cmake --build "$BUILD" "${targets[@]}" -- -j"$(nproc)"
