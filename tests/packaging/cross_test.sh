#!/usr/bin/env bash
# The ARM packages: builds the arm64 and armhf packages with Debian's cross
# compilers (packaging/build-packages.sh, the admin app already built), checks
# that each holds the same files as a package should, for the right machine,
# and runs each packaged server under qemu-user in a private network
# namespace: /api/health answers 200 and SIGTERM ends it cleanly.
#
#   bash tests/packaging/cross_test.sh [arch...]   (default: arm64 armhf)
#
# The packages stay in $QUENLARK_PKG_OUT (default: a temporary folder).
# Ends with the line "N passed, N failed"; exits non-zero on any failure.
set -uo pipefail
src=${QUENLARK_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
# shellcheck source=tests/packaging/lib.sh
. "$src/tests/packaging/lib.sh"

arches=("$@")
((${#arches[@]})) || arches=(arm64 armhf)

work=$(mktemp -d /tmp/quenlark-crosstest.XXXXXX)
results=$work/results
trap 'rm -rf "$work"' EXIT
out=${QUENLARK_PKG_OUT:-$work/dist}
record() { tee -a "$results"; }

{
  for tool in dpkg-deb readelf jq curl unshare; do
    expect "tool $tool is installed" command -v "$tool" >/dev/null
  done
  expect "admin app is built" test -f "$src/admin/dist/index.html"
} | record

printf '\n=== cross builds: %s\n' "${arches[*]}"
if ! QUENLARK_PKG_ADMIN=0 QUENLARK_PKG_OUT=$out bash "$src/packaging/build-packages.sh" "${arches[@]}" >"$work/build.log" 2>&1; then
  tail -n 40 "$work/build.log"
  fail "cross builds" "packaging/build-packages.sh failed" | record
fi
sed -n '/^=== packages$/,$p' "$work/build.log"

# smoke_arch <arch> <qemu machine> <readelf machine>: checks the package and
# runs its server under qemu-user.
smoke_arch() {
  local arch=$1 qemu=$2 machine=$3 deb exe
  deb=$(find "$out" -maxdepth 1 -name "quenlark_*_$arch.deb" | sort | tail -n 1)
  if [ ! -f "$deb" ]; then
    fail "$arch package" "not built"
    return
  fi
  expect_eq "$arch: architecture field" "$arch" "$(dpkg-deb -f "$deb" Architecture)"
  expect_eq "$arch: holds exactly the installed files, with their modes" \
    "$(expected_listing "$src" | sort)" "$(listing "$deb" | sort)"
  mkdir -p "$work/$arch"
  dpkg-deb -x "$deb" "$work/$arch"
  exe=$work/$arch/opt/quenlark/quenlark
  expect "$arch: executable for $machine" bash -c "readelf -h '$exe' | grep -q 'Machine:.*$machine'"
  expect_eq "$arch: executable is stripped" 0 "$(readelf -S "$exe" | grep -c '\.symtab')"
  echo "$arch: stripped executable $(stat -c %s "$exe") bytes"
  expect "$arch: qemu-$qemu-static is installed" command -v "qemu-$qemu-static" >/dev/null
  # qemu-user does not translate nftables' netlink messages, so under it the
  # firewall runs the host's nft program instead of libnftables in-process.
  # shellcheck disable=SC2016 # expanded by the inner shell
  QUENLARK_NFT=process unshare --net bash -c \
    'ip link set lo up; . "$1/tests/packaging/lib.sh"; smoke_server "$2 under qemu" "$3" "$4"' \
    _ "$src" "$arch" "qemu-$qemu-static" "$exe"
}

for arch in "${arches[@]}"; do
  case $arch in
    arm64) qemu=aarch64 machine=AArch64 ;;
    armhf) qemu=arm machine=ARM ;;
    *) fail "$arch" "not an ARM architecture (arm64 or armhf)" | record; continue ;;
  esac
  printf '\n=== %s\n' "$arch"
  smoke_arch "$arch" "$qemu" "$machine" 2>&1 | record
done

summarize "$results"
