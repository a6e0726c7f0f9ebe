#!/usr/bin/env bash
# Installs every Debian package the build, the local services and the tests
# need. Idempotent: quiet when everything is already there (one dpkg query).
# Says what it installs and how far it is. Run as root.
set -euo pipefail

PACKAGES=(
  # toolchain
  clang-16 libclang-rt-16-dev lld-16 cmake ninja-build pkg-config git
  # libraries
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libpq-dev libhiredis-dev libnats-dev libcurl4-openssl-dev libargon2-dev libssl-dev
  libre2-dev libgumbo-dev libspdlog-dev libfmt-dev libnghttp2-dev libicu-dev
  libgtest-dev libgmock-dev libbenchmark-dev libjemalloc-dev
  # local services
  postgresql-15 postgresql-client-15 redis-server nats-server
  # tests and benchmarks
  curl python3 python3-jsonschema wrk nghttp2-client nginx-light util-linux procps iproute2 chromium
)
# npm (for the API browser page) is installed by npm_setup.sh when missing.

# One query for every package: those dpkg does not list as installed are
# missing (dpkg-query fails for names it has never seen; that is expected).
installed=" $(dpkg-query -W -f='${Package}:${db:Status-Status} ' "${PACKAGES[@]}" 2>/dev/null || true) "
missing=()
for p in "${PACKAGES[@]}"; do
  [[ "$installed" == *" $p:installed "* ]] || missing+=("$p")
done

# Prints the progress apt reports on its status descriptor, every 10 percent
# of each phase.
progress() {
  awk -F: '
    $1 == "dlstatus" || $1 == "pmstatus" {
      phase = ($1 == "dlstatus") ? "downloading" : "installing"
      step = int($3 / 10)
      if (phase != last_phase || step > last_step) {
        printf "setup: %s %d%%%s\n", phase, step * 10, ($1 == "pmstatus" && $2 != "dpkg-exec") ? " (" $2 ")" : ""
        fflush()
        last_phase = phase; last_step = step
      }
    }'
}

if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "setup: these packages are missing and installing them needs root: ${missing[*]}" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  echo "setup: missing ${#missing[@]} packages: ${missing[*]}"
  echo "setup: updating the package lists"
  apt-get update -qq
  total=$(apt-get install -s --no-install-recommends "${missing[@]}" 2>/dev/null | grep -c '^Inst ' || true)
  log=$(mktemp /tmp/davrel-setup.XXXXXX.log)
  echo "setup: installing them with their dependencies, $total packages in all (first time: several minutes; apt's output in $log)"
  if ! { apt-get install -y --no-install-recommends -o APT::Status-Fd=3 "${missing[@]}" 3>&1 >"$log" 2>&1; } | progress; then
    echo "setup: apt-get install failed; the last lines of $log:" >&2
    tail -n 20 "$log" | sed 's/^/  | /' >&2
    exit 1
  fi
  rm -f "$log"
  echo "setup: packages installed"
fi

bash "$(dirname "$0")/npm_setup.sh"
