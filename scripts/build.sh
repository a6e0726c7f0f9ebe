#!/usr/bin/env bash
# Configures (once) and builds with clang 16 and Ninja: everything, or only
# the given targets.
# Usage: scripts/build.sh [build-dir [-DOPTION=VALUE...] [target...]]
#   -D… arguments are cmake options for the first configure; other
#   arguments, and the names in DAVREL_BUILD_TARGETS, are targets to build
#   (default: all). DAVREL_BUILD_JOBS caps the parallel compile jobs.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${1:-$ROOT/build}"
shift || true
options=()
targets=()
for a in "$@"; do
  case "$a" in
    -D*) options+=("$a") ;;
    *) targets+=(--target "$a") ;;
  esac
done
if [ -n "${DAVREL_BUILD_TARGETS:-}" ]; then
  read -r -a extra <<<"$DAVREL_BUILD_TARGETS"
  for t in "${extra[@]}"; do targets+=(--target "$t"); done
fi
if [ ! -f "$BUILD/build.ninja" ]; then
  echo "build: configuring $BUILD (${CMAKE_BUILD_TYPE:-RelWithDebInfo})"
  cmake -S "$ROOT" -B "$BUILD" -G Ninja \
    -DCMAKE_BUILD_TYPE="${CMAKE_BUILD_TYPE:-RelWithDebInfo}" \
    -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 "${options[@]}" >/dev/null
fi
echo "build: ${targets[*]:-everything}"
cmake --build "$BUILD" "${targets[@]}" -- -j"${DAVREL_BUILD_JOBS:-$(nproc)}"
