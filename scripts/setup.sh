#!/usr/bin/env bash
# Installs every Debian package the build, the local services and the tests
# need. Idempotent: quiet when everything is already there. Run as root.
set -euo pipefail

PACKAGES=(
  # toolchain
  clang-16 libclang-rt-16-dev cmake ninja-build pkg-config git
  # libraries
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libpq-dev libhiredis-dev libnats-dev libcurl4-openssl-dev libargon2-dev libssl-dev
  libre2-dev libgumbo-dev libspdlog-dev libfmt-dev libnghttp2-dev libicu-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  # local services
  postgresql-15 postgresql-client-15 redis-server nats-server
  # tests and benchmarks
  curl python3 python3-jsonschema wrk nginx-light util-linux procps chromium
)
# npm (for the API browser page) is installed by npm_setup.sh when missing.

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "setup: these packages are missing and installing them needs root: ${missing[*]}" >&2
    exit 1
  fi
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

bash "$(dirname "$0")/npm_setup.sh"
