#!/usr/bin/env bash
# Configures (once) and builds with clang 16 and Ninja.
# Usage: scripts/build.sh [build-dir] [cmake options for the first configure...]
#   DAVREL_BUILD_TARGETS="a b"  builds only those targets (default: all).
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${1:-$ROOT/build}"
shift || true
if [ ! -f "$BUILD/build.ninja" ]; then
  cmake -S "$ROOT" -B "$BUILD" -G Ninja \
    -DCMAKE_BUILD_TYPE="${CMAKE_BUILD_TYPE:-RelWithDebInfo}" \
    -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 "$@" >/dev/null
fi
targets=()
if [ -n "${DAVREL_BUILD_TARGETS:-}" ]; then
  read -r -a targets <<<"$DAVREL_BUILD_TARGETS"
  targets=(--target "${targets[@]}")
fi
cmake --build "$BUILD" "${targets[@]}" -- -j"$(nproc)"
