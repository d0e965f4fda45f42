#!/usr/bin/env bash
# Runs bench_first_paint on a white-rooted Xvfb of its own: the program against the floor
# window, or with --slope the program's memory over time. Extra arguments go to the benchmark.
# Usage: run_first_paint.sh <build dir> [--runs N] [--rest SECONDS] [--slope MINUTES]
set -euo pipefail
build=$(cd "${1:?usage: run_first_paint.sh <build dir> [options]}" && pwd)
shift
program=$build/quorvelane
floor=$build/bench/shell/shell_floor_window
bench=$build/bench/shell/shell_bench_first_paint
if [[ " $* " == *" --slope "* ]]; then
  exec xvfb-run -a -s "-screen 0 1024x768x24 -wr" "$bench" "$@" "$program"
fi
exec xvfb-run -a -s "-screen 0 1024x768x24 -wr" "$bench" "$@" "$program" "$floor"
