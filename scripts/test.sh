#!/usr/bin/env bash
# Sets up the machine, builds everything and runs every test. This is the command CI runs.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

build_dir=${LUMARET_BUILD_DIR:-build}
jobs=$(nproc)

cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLUMARET_LINE_TABLES_ONLY=ON \
  -DLUMARET_UNITY_BUILD=ON
cmake --build "$build_dir" --parallel "$jobs"
ctest --test-dir "$build_dir" --output-on-failure --parallel "$jobs"

# The same C++ tests once more under AddressSanitizer and UndefinedBehaviorSanitizer.
asan_dir=${LUMARET_ASAN_BUILD_DIR:-build-asan}
cmake -S . -B "$asan_dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DLUMARET_SANITIZE=ON -DLUMARET_BUILD_BENCH=OFF \
  -DLUMARET_LINE_TABLES_ONLY=ON -DLUMARET_UNITY_BUILD=ON
cmake --build "$asan_dir" --parallel "$jobs"
# Leak checking covers the core tests. The network and store tests deliberately abandon work in
# flight (a request that never gets an answer, a lookup cut off by its time limit); those
# coroutines stay suspended at exit by design, so the leak checker is off for them.
ctest --test-dir "$asan_dir" --output-on-failure --parallel "$jobs" --label-regex '^core$'
ASAN_OPTIONS=detect_leaks=0 ctest --test-dir "$asan_dir" --output-on-failure --parallel "$jobs" \
  --label-exclude '^(core|dev_relay)$'

# Formatting is part of the build's contract.
bash scripts/check-format.sh
