#!/usr/bin/env bash
# Installs what is missing, configures the debug build with tests, builds it and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --preset debug
cmake --build --preset debug
ctest --preset debug "$@"
