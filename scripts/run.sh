#!/usr/bin/env bash
# Installs what is missing, builds the release binary and runs it on the example rules.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release --target portForward -j "$(nproc)"
cd examples
exec ../build/release/portForward "$@"
