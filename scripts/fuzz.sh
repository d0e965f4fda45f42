#!/usr/bin/env bash
# Builds the libFuzzer targets with Debian's clang (every library instrumented, with address and
# undefined-behaviour checks) and runs each fuzz_* target it finds for a bounded time.
#
#   bash scripts/fuzz.sh [seconds per target, default 60] [target name pattern, default *]
#
# The pattern is a shell glob (extended globs on) over the target names, e.g.
# chain_fuzz_json_block, '*bson*' or '@(p2p|node)_*'.
# QV_FUZZ_PARALLEL=N runs N targets at a time (default 1: one after the other); QV_FUZZ_NO_BUILD=1
# runs what is already built (for a second run beside one that is going on).
#
# The function sanitizer is left out: with clang 14 its prologue data cannot be placed in the
# coroutine-heavy peer-to-peer code ("Cannot represent a difference across sections").
#
# Corpora and any crash artifacts go under fuzz-out/<target>/ (git-ignored). Seed inputs, when a
# target has them, come from fuzz/<lib>/seeds/<target>/ and a dictionary from fuzz/<lib>/<target>.dict
# or fuzz/<lib>/json.dict for the JSON targets. Exits non-zero when any target found a failure.
set -euo pipefail
shopt -s extglob
cd "$(dirname "$0")/.."
seconds=${1:-60}
pattern=${2:-*}
build_dir=${QV_FUZZ_BUILD_DIR:-build-fuzz}
out_dir=fuzz-out
jobs=${QV_FUZZ_BUILD_JOBS:-4}

parallel=${QV_FUZZ_PARALLEL:-1}

sanitize="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=function -fno-omit-frame-pointer"
sanitize+=" -fno-sanitize-recover=undefined"
if [[ -z ${QV_FUZZ_NO_BUILD:-} ]]; then
  CC=clang CXX=clang++ cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DQV_BUILD_FUZZ=ON -DQV_BUILD_TESTS=OFF -DQV_BUILD_BENCH=OFF \
    -DCMAKE_C_FLAGS="$sanitize" -DCMAKE_CXX_FLAGS="$sanitize" ${QV_FUZZ_CMAKE_ARGS:-}
  # Build only the fuzz targets and what they link, not every library of the program.
  mapfile -t names < <(ninja -C "$build_dir" -t targets all |
    grep -oE '^[a-z0-9_]+_fuzz_[a-z0-9_]+: phony' | cut -d: -f1 | sort -u)
  if [[ ${#names[@]} -eq 0 ]]; then
    echo "no fuzz targets found in $build_dir" >&2
    exit 1
  fi
  cmake --build "$build_dir" -j "$jobs" --target "${names[@]}"
fi
mapfile -t targets < <(find "$build_dir/fuzz" -type f -perm -u+x -name '*_fuzz_*' | sort)

# Runs one target; its exit status says whether it found a failure.
run_target() {
  local target=$1 name lib short corpus
  local -a inputs options
  name=$(basename "$target")
  lib=${name%%_fuzz_*}
  short=fuzz_${name#*_fuzz_}
  corpus="$out_dir/$name/corpus"
  mkdir -p "$corpus"
  inputs=("$corpus")
  [[ -d "fuzz/$lib/seeds/$short" ]] && inputs+=("fuzz/$lib/seeds/$short")
  options=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
           -artifact_prefix="$out_dir/$name/")
  if [[ -f "fuzz/$lib/$short.dict" ]]; then
    options+=(-dict="fuzz/$lib/$short.dict")
  elif [[ "$short" == fuzz_json_* && -f "fuzz/$lib/json.dict" ]]; then
    options+=(-dict="fuzz/$lib/json.dict")
  fi
  echo "== $name for ${seconds}s"
  local status=0
  "$target" "${options[@]}" "${inputs[@]}" > "$out_dir/$name/log.txt" 2>&1 || status=1
  if [[ $status -ne 0 ]]; then
    echo "!! $name found a failure; see $out_dir/$name/log.txt" >&2
  fi
  echo "$name: $(grep -E '^Done [0-9]+ runs' "$out_dir/$name/log.txt" || echo 'no summary')"
  return "$status"
}

# The extraction and restore targets write files for every input: keep them in memory.
if [[ -d /dev/shm && -w /dev/shm ]]; then export TMPDIR=/dev/shm; fi

failed=0
running=0
for target in "${targets[@]}"; do
  # shellcheck disable=SC2053
  [[ "$(basename "$target")" == $pattern ]] || continue
  if [[ $running -ge $parallel ]]; then
    wait -n || failed=1
    running=$((running - 1))
  fi
  run_target "$target" &
  running=$((running + 1))
done
while [[ $running -gt 0 ]]; do
  wait -n || failed=1
  running=$((running - 1))
done
exit "$failed"
