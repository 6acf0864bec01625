#!/usr/bin/env bash
# Installs, builds and runs every test. Tests that need network namespaces
# build their own and remove them; they never touch this machine's network.
set -euo pipefail
cd "$(dirname "$0")/.."
# Every build here treats a compiler warning as an error.
export QM_WERROR=ON
scripts/setup.sh

# The popup page (its npm packages were installed by setup.sh): unit tests
# in Node, then the built page in headless Chromium.
(cd ui && npm test && npm run test:view)

ctest --test-dir build --output-on-failure -j"$(nproc)"

# The namespace tests once more, and the unit tests of the stack's input,
# on a build with the address and undefined-behaviour sanitizers: the first
# finding ends the process, so a report fails its test. No suppressions. The
# desktop session test is left to the plain build: its harness drives GTK and
# fontconfig, whose allocations still held at exit are theirs, not ours.
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQM_SANITIZE=ON -DBUILD_TESTING=ON -DQM_WERROR=ON
cmake --build build-asan --target qm_ns_tests quillmarrow qm_input_tests -j"$(nproc)"
ctest --test-dir build-asan -L 'ns|input' -E '^DesktopNs\.' --output-on-failure

# The fuzz targets, built with clang in a folder of their own, each run for a
# short while on its seeds.
cmake -S . -B build-fuzz -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQM_FUZZ=ON -DBUILD_TESTING=ON -DQM_WERROR=ON
cmake --build build-fuzz --target qm_fuzz -j"$(nproc)"
ctest --test-dir build-fuzz -L fuzz --output-on-failure
