#!/usr/bin/env bash
# Installs everything a fresh Debian 12 machine needs to build and test
# QuillMarrow, then builds it into build/. Run as root.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "$(id -u)" -ne 0 ]; then
    echo "setup.sh installs packages: run it as root (sudo $0)" >&2
    exit 1
fi

export DEBIAN_FRONTEND=noninteractive
apt-get update -q
apt-get install -y -q --no-install-recommends \
    build-essential cmake pkg-config \
    libasio-dev nlohmann-json3-dev libgtest-dev \
    iproute2 procps iputils-ping curl openssl util-linux python3 ca-certificates xz-utils \
    clang libclang-rt-14-dev iperf3

scripts/fetch-lwip.sh

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j"$(nproc)"
