#!/usr/bin/env bash
# Runs a GUI test binary under a private X server and a private session bus,
# so nothing reaches the desktop of the machine that runs the tests.
set -euo pipefail
# No accessibility bridge in GTK: only the suite that reads the accessibility
# tree needs it, and turns it back on itself.
export NO_AT_BRIDGE=1
exec xvfb-run -a -s "-screen 0 1920x1080x24 -nolisten tcp" dbus-run-session -- "$@"
