#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test through CTest.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build --parallel
export QT_QPA_PLATFORM=offscreen
ctest --test-dir build --output-on-failure --parallel 2 --timeout 300

# The statistics walk again under AddressSanitizer: its tests mark the bytes past the data as
# off-limits, so a read out of bounds stops the run.
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKALVO_SANITIZE=ON
cmake --build build-asan --parallel --target stats_tests
./build-asan/bin/stats_tests
