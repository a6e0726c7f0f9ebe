#!/usr/bin/env bash
# Sets up, builds, starts the local services and runs the server against
# them with the development settings (.env, made from .env.example).
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
cd "$ROOT"

bash scripts/setup.sh
bash scripts/build.sh "$ROOT/build"
bash scripts/services.sh start dev
[ -f .env ] || cp .env.example .env
exec "$ROOT/build/davrel_server"
