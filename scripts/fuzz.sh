#!/usr/bin/env bash
# Builds the libFuzzer targets of tests/fuzz (clang 19, ASan+UBSan) in
# build-fuzz and runs each from its seed corpus for a bounded time. Fails
# when any target reports a finding (a crash, a sanitizer report, a broken
# property, a time-out or running out of memory).
#
#   bash scripts/fuzz.sh              45 seconds per target (the test command)
#   bash scripts/fuzz.sh 3600         an hour per target
#   bash scripts/fuzz.sh 600 router   only the named targets
#
# The repository's corpus is copied to a scratch directory first, so a run
# never changes it. A finding is saved as build-fuzz/findings/<target>-crash-*
# (replay it with build-fuzz/tests/fuzz/fuzz_<target> <file>); each target's
# output is in build-fuzz/logs/<target>.log.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
seconds=${1:-45}
shift || true
[[ $seconds =~ ^[1-9][0-9]*$ ]] || { echo "usage: $0 [seconds per target] [target...]" >&2; exit 2; }

# One translation unit per library (unity build), as the packages are
# built: the instrumented libraries compile in about half the time.
build=$root/build-fuzz
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++-19 \
  -DCMAKE_UNITY_BUILD=ON -DQUENLARK_FUZZ=ON -DQUENLARK_TESTS=OFF >/dev/null
# QUENLARK_FUZZ_ALSO_BUILD names more targets: the test command adds the
# server, so that clang compiles every library and main.cpp with
# -Wthread-safety -Werror here instead of in a build of its own.
# shellcheck disable=SC2086 # a list of target names
ninja -C "$build" -j"$(nproc)" fuzz_targets ${QUENLARK_FUZZ_ALSO_BUILD:-}

# Every target has a corpus directory (CMake refuses a target without one).
targets=("$@")
if ((${#targets[@]} == 0)); then
  for dir in tests/fuzz/corpus/*/; do targets+=("$(basename "$dir")"); done
fi

# In memory where there is a tmpfs: the configuration and tar targets write
# files for every input, two to three times faster there than on a disk.
scratch_base=${TMPDIR:-/tmp}
if [ -d /dev/shm ] && [ -w /dev/shm ]; then scratch_base=/dev/shm; fi
scratch=$(mktemp -d "$scratch_base/quenlark-fuzz-run-XXXXXX")
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$build/findings" "$build/logs" "$scratch/tmp"

# Files the targets write go to the scratch directory too.
export TMPDIR=$scratch/tmp
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}
if [ -z "${ASAN_SYMBOLIZER_PATH:-}" ] && symbolizer=$(command -v llvm-symbolizer); then
  export ASAN_SYMBOLIZER_PATH=$symbolizer
fi

failed=()
for name in "${targets[@]}"; do
  binary=$build/tests/fuzz/fuzz_$name
  if [ ! -x "$binary" ] || [ ! -d "tests/fuzz/corpus/$name" ]; then
    echo "no fuzz target $name" >&2
    exit 2
  fi
  cp -r "tests/fuzz/corpus/$name" "$scratch/$name"
  args=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
        -artifact_prefix="$build/findings/$name-")
  [ -f "tests/fuzz/$name.dict" ] && args+=(-dict="tests/fuzz/$name.dict")
  log=$build/logs/$name.log
  started=$SECONDS
  if "$binary" "${args[@]}" "$scratch/$name" >"$log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    cov=$(grep -o 'cov: [0-9]*' "$log" | tail -n 1)
    echo "fuzz $name: ok, ${runs:-?} runs in $((SECONDS - started)) s, ${cov:-cov: ?}, corpus $(find "$scratch/$name" -type f | wc -l) inputs"
  else
    echo "fuzz $name: FAILED (log: $log)"
    grep -v '^#[0-9]' "$log" | tail -n 60
    failed+=("$name")
  fi
done

if ((${#failed[@]})); then
  echo "fuzz findings in: ${failed[*]} (inputs in $build/findings)" >&2
  exit 1
fi
