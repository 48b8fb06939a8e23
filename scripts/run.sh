#!/usr/bin/env bash
# Installs what the program's build needs, if missing, builds the release binary and runs it
# on the example rules. (scripts/test.sh installs what the tests need.)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh --only cmake ninja-build g++ libasio-dev
cmake --preset release >/dev/null
cmake --build --preset release --target portForward -j "$(nproc)"
cd examples
exec ../build/release/portForward "$@"
