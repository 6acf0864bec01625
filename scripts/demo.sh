#!/usr/bin/env bash
# Installs, builds and runs QuillMarrow's main job: it discovers this
# machine's uplinks and prints them as JSON.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
build/quillmarrow
