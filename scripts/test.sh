#!/usr/bin/env bash
# Builds everything and runs every test: unit tests, interoperability tests against js-libp2p
# peers, front-end tests and the end-to-end tests of the real program under Xvfb. All of them are
# registered with CTest, so its summary is the last word.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
build_dir=${QV_BUILD_DIR:-build}
jobs=$(nproc)
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_BUILD_TESTS=ON -DQV_BUILD_BENCH=ON
cmake --build "$build_dir" -j "$jobs"
cd "$build_dir"
ctest --output-on-failure -j "$jobs" --timeout 900 "$@"
