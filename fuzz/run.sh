#!/usr/bin/env bash
# Runs one libFuzzer target briefly: run.sh TARGET WORK_DIR [libFuzzer flags]
# [seed folders]. New inputs go to a fresh corpus folder under WORK_DIR, never
# into the seed folders; a crash, a sanitizer report or a failed check ends the
# run with a non-zero code and leaves the input under WORK_DIR/artifacts.
set -euo pipefail
target=$1
work=$2
shift 2
rm -rf "$work"
mkdir -p "$work/corpus" "$work/artifacts"
# The first folder receives new inputs, so the fresh one goes first.
exec "$target" -artifact_prefix="$work/artifacts/" -print_final_stats=1 "$work/corpus" "$@"
