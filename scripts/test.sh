#!/usr/bin/env bash
# Builds and runs every test: installs what is missing, builds the admin app,
# the server and its tests, runs them all, then the unit tests again under
# ASan+UBSan, the concurrency tests under TSan, the whole server built with
# clang to check the lock annotations (in the fuzz build), a bounded run of
# the fuzz targets, the browser tests, and the arm64 and armhf packages built
# with the cross compilers and run under qemu-user. A compiler cache (ccache)
# makes a second run rebuild only what changed.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=$(nproc)
export CI=${CI:-}

step() { printf '\n=== %s\n' "$*"; }

step "dependencies"
bash scripts/install-deps.sh
bash scripts/install-cross-deps.sh

if [ -f admin/package.json ]; then
  step "admin app: build and unit tests"
  bash scripts/build-admin.sh
  npm --prefix admin test
fi

configure() {  # configure <dir> [cmake args...]; later -D options win
  local dir=$1; shift
  cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUENLARK_UNITY_LIBS=ON -DQUENLARK_TESTS=ON "$@" >/dev/null
}

step "build (gcc)"
configure build
ninja -C build -j"$jobs"

step "tests"
(cd build && ctest --output-on-failure --timeout 600 -j2 --no-tests=error)

# Sanitizer and analysis builds compile only what they run, unoptimised.
step "unit tests under ASan+UBSan"
configure build-asan -DCMAKE_BUILD_TYPE=Debug -DQUENLARK_SANITIZE=address,undefined
ninja -C build-asan -j"$jobs" unit_tests
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --output-on-failure --timeout 600 -j2 --no-tests=error -L 'unit|concurrency')

step "concurrency tests under TSan"
configure build-tsan -DCMAKE_BUILD_TYPE=Debug -DQUENLARK_SANITIZE=thread
ninja -C build-tsan -j"$jobs" concurrency_tests
(cd build-tsan && TSAN_OPTIONS=halt_on_error=1 ctest --output-on-failure --timeout 600 -j2 --no-tests=error -L concurrency)

step "lock annotations (clang -Wthread-safety on the whole server) and fuzzing (libFuzzer, ASan+UBSan, 30 s per target)"
QUENLARK_FUZZ_ALSO_BUILD=quenlark bash scripts/fuzz.sh 30

if [ -d tests/browser ] && [ -f tests/browser/package.json ]; then
  step "browser tests (Chromium)"
  npm --prefix tests/browser ci --no-audit --no-fund
  QUENLARK_BINARY="$root/build/src/quenlark" npm --prefix tests/browser test
fi

step "ARM packages: cross builds, contents, servers under qemu-user"
bash tests/packaging/cross_test.sh arm64 armhf

step "all tests passed"
