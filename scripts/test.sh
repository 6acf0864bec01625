#!/usr/bin/env bash
# Installs, builds and runs every test. Tests that need network namespaces
# build their own and remove them; they never touch this machine's network.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
ctest --test-dir build --output-on-failure -j"$(nproc)"
