#!/usr/bin/env bash
# Pictures the popup as the desktop shows it: the real window and page under
# a private X server with a compositor (for the rounded, see-through
# corners), over an application state with scripted engines, so nothing
# touches this machine's network. Needs a build (scripts/setup.sh).
#
#   scripts/screenshot.sh [OUT.png]      default: docs/popup.png
set -euo pipefail
cd "$(dirname "$0")/.."
out=$(realpath -m "${1:-docs/popup.png}")
mkdir -p "$(dirname "$out")"
export QM_SCREENSHOT="$out" NO_AT_BRIDGE=1
xvfb-run -a -s "-screen 0 1920x1080x24 -nolisten tcp" dbus-run-session -- sh -c '
    xcompmgr & compositor=$!
    sleep 0.5
    build/tests/qm_gui_tests --gtest_also_run_disabled_tests --gtest_filter=DesktopGui.DISABLED_TakeScreenshot
    status=$?
    kill $compositor
    exit $status' >/dev/null
echo "$out"
