#!/usr/bin/env bash
# Builds the Debian packages for amd64, arm64 and armhf into dist/: installs
# the build and cross-build dependencies, builds the admin app once, builds
# the server for each architecture in build-pkg-<arch> (the ARM ones with
# Debian's cross compilers and the toolchain files in cmake/toolchains), and
# assembles each package with packaging/make-deb.sh.
#
#   bash packaging/build-packages.sh [amd64] [arm64] [armhf]   (default: all three)
#
# Environment: QUENLARK_PKG_OUT (default dist), QUENLARK_PKG_JOBS (default 2),
# QUENLARK_PKG_ADMIN=0 to package the admin app already in admin/dist.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
out=${QUENLARK_PKG_OUT:-$root/dist}
jobs=${QUENLARK_PKG_JOBS:-2}

arches=("$@")
((${#arches[@]})) || arches=(amd64 arm64 armhf)

bash scripts/install-deps.sh
for a in "${arches[@]}"; do
  if [ "$a" != amd64 ]; then
    bash scripts/install-cross-deps.sh
    break
  fi
done
[ "${QUENLARK_PKG_ADMIN:-1}" = 0 ] || bash scripts/build-admin.sh

# Built with -O2 rather than -O3: smaller for the boards' flash and memory.
# One translation unit per library (unity build): half the build time, and a
# smaller executable.
build_binary() {  # build_binary <arch>: prints the executable's path
  local arch=$1 dir=$root/build-pkg-$1 toolchain=()
  case $arch in
    amd64) ;;
    arm64) toolchain=(-DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchains/aarch64-linux-gnu.cmake") ;;
    armhf) toolchain=(-DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchains/arm-linux-gnueabihf.cmake") ;;
    *) echo "build-packages: unknown architecture $arch (amd64, arm64 or armhf)" >&2; return 1 ;;
  esac
  cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG" \
    -DCMAKE_UNITY_BUILD=ON -DQUENLARK_TESTS=OFF "${toolchain[@]}" >&2
  ninja -C "$dir" -j"$jobs" quenlark >&2
  echo "$dir/src/quenlark"
}

summary=()
for arch in "${arches[@]}"; do
  printf '\n=== %s\n' "$arch"
  start=$SECONDS
  binary=$(build_binary "$arch")
  deb=$(bash packaging/make-deb.sh --arch "$arch" --binary "$binary" --out "$out")
  size=$(dpkg-deb --fsys-tarfile "$deb" | tar -tvf - ./opt/quenlark/quenlark | awk '{print $3}')
  summary+=("$(printf '%-6s %-40s stripped binary %8s bytes  built in %ss' "$arch" "${deb#"$root"/}" "$size" $((SECONDS - start)))")
done

printf '\n=== packages\n'
printf '%s\n' "${summary[@]}"
