#!/usr/bin/env bash
# Runs memory_slope.mjs on a test network of its own (tests/network/network.sh) and always takes
# the network down again, nodes included. Exits nonzero when the network does not come up or the
# benchmark fails.
# Usage: run_memory_slope.sh [SECONDS]   (default $QV_SLOPE_SECONDS, else 600)
# Settings: QV_BUILD_DIR the build folder (default build/ of this checkout), QV_NET_DIR (default
# /tmp/quorvelane-memory-slope-$$), QV_NET_HOST (default 127.0.9.7).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${QV_BUILD_DIR:-$root/build}
duration=${1:-${QV_SLOPE_SECONDS:-600}}
given_dir=${QV_NET_DIR:-}
export QV_NET_DIR=${QV_NET_DIR:-/tmp/quorvelane-memory-slope-$$}
export QV_NET_HOST=${QV_NET_HOST:-127.0.9.7}
export QV_PROGRAM=$build/quorvelane_test
network=$root/tests/network/network.sh

fail() { echo "FAIL memory_slope: $*" >&2; exit 1; }
[[ $duration =~ ^[0-9]+$ && $duration -gt 0 ]] || fail "the duration '$duration' is not a number of seconds"
for program in "$build/quorvelane_test" "$build/tests/network/network_node"; do
  [ -x "$program" ] || fail "no $program (cmake --build $build --target quorvelane_test network_node)"
done
[ -d "$root/tests/network/node_modules" ] || fail "no tests/network/node_modules (bash scripts/install-deps.sh)"

bench=
teardown() {
  local status=$?
  trap - EXIT
  trap '' INT TERM # a second signal must not cut the teardown short
  if [ -n "$bench" ] && kill -0 "$bench" 2>/dev/null; then
    kill "$bench" 2>/dev/null || true
    wait "$bench" 2>/dev/null || true
  fi
  bash "$network" down || echo "memory_slope: network.sh down failed; see $QV_NET_DIR" >&2
  [ "$status" -eq 0 ] && [ -z "$given_dir" ] && rm -rf "$QV_NET_DIR"
  [ "$status" -eq 0 ] || echo "memory_slope: ended with code $status; state and logs in $QV_NET_DIR" >&2
  exit "$status"
}
trap teardown EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
bash "$network" up || fail "the test network did not come up; see $QV_NET_DIR/relay1/log.txt and $QV_NET_DIR/service.log"
node "$here/memory_slope.mjs" "$duration" "$build/tests/network/network_node" "$build/quorvelane_test" &
bench=$!
wait "$bench"
