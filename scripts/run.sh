#!/usr/bin/env bash
# Builds the program and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
build_dir=${QV_BUILD_DIR:-build}
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_BUILD_TESTS=OFF -DQV_BUILD_BENCH=OFF
cmake --build "$build_dir" -j "$(nproc)"
if [ -x "$build_dir/quorvelane" ]; then
  exec "$build_dir/quorvelane" "$@"
fi
echo "The program itself is not built yet: only its libraries and their tests are."
