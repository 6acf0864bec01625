#!/usr/bin/env bash
# Installs everything a fresh Debian 12 machine needs to build and test
# QuillMarrow, then builds it into build/: the targets named as arguments,
# or all of them. Run as root.
#
#   scripts/setup.sh [TARGET...]
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "$(id -u)" -ne 0 ]; then
    echo "setup.sh installs packages: run it as root (sudo $0)" >&2
    exit 1
fi

export DEBIAN_FRONTEND=noninteractive
apt-get update -q
apt-get install -y -q --no-install-recommends \
    build-essential cmake pkg-config patch \
    libasio-dev nlohmann-json3-dev libgtest-dev \
    iproute2 procps iputils-ping curl openssl util-linux python3 ca-certificates xz-utils \
    clang libclang-rt-14-dev iperf3 \
    libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev libbrotli-dev \
    xvfb xauth dbus dbus-x11 xdotool x11-utils imagemagick xcompmgr fonts-dejavu-core \
    at-spi2-core libatspi2.0-dev

# The popup page: Debian's Chromium and fonts for its view tests, then its
# npm packages exactly as the lockfile names them. Node.js 20.19 or newer
# comes with the machine (the page's build tool needs it).
apt-get install -y -q --no-install-recommends chromium fonts-dejavu-core
node -e 'const [a, b] = process.versions.node.split(".").map(Number); process.exit(a > 20 || (a === 20 && b >= 19) ? 0 : 1)' \
    || { echo "setup.sh: the page needs Node.js 20.19 or newer, found $(node --version)" >&2; exit 1; }
(cd ui && npm ci --no-audit --no-fund)

scripts/fetch-lwip.sh

# QM_WERROR=ON (the test script sets it) turns warnings into errors. Unset,
# the build keeps the choice it was made with (off at first): a changed
# choice changes every compile command, and all of the tree is built again.
werror=()
if [ -n "${QM_WERROR:-}" ]; then werror=(-DQM_WERROR="$QM_WERROR"); fi
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo "${werror[@]}"
targets=()
for target in "$@"; do targets+=(--target "$target"); done
cmake --build build "${targets[@]}" -j"$(nproc)"
