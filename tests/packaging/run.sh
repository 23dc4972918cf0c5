#!/usr/bin/env bash
# Packaging tests: shellcheck over every shell file we ship, the network
# set-up script in a network namespace, the amd64 package's contents, and the
# package installed, run, upgraded, removed and purged with dpkg inside a
# private mount and network namespace. With QUENLARK_CROSS=1 also builds the
# arm64 and armhf packages with the cross compilers and runs each ARM server
# under qemu-user in a private network namespace (slow: about ten minutes per
# architecture on two cores).
#
#   bash tests/packaging/run.sh [path to the amd64 quenlark executable]
#
# Ends with the line "N passed, N failed"; exits non-zero on any failure.
set -uo pipefail
src=${QUENLARK_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
binary=${1:-${QUENLARK_BINARY_DIR:-$src/build}/src/quenlark}
# shellcheck source=tests/packaging/lib.sh
. "$src/tests/packaging/lib.sh"

work=$(mktemp -d /tmp/quenlark-pkgtest.XXXXXX)
results=$work/results
trap 'rm -rf "$work"' EXIT
section() { printf '\n=== %s\n' "$1"; }
record() { tee -a "$results"; }

# ---- prerequisites (missing ones fail: nothing is skipped) -------------------------
section prerequisites
{
  for tool in shellcheck jq dnsmasq hostapd dpkg-deb dpkg-shlibdeps unshare curl readelf systemd-analyze ss pgrep; do
    expect "tool $tool is installed" command -v "$tool" >/dev/null
  done
  expect "server executable exists" test -x "$binary"
  expect "admin app is built" test -f "$src/admin/dist/index.html"
} | record

section shellcheck
# From the source tree, where the paths of sourced files resolve.
shellcheck_in_src() { (cd "$src" && shellcheck -x "$1"); }
{
  for f in "$src"/packaging/*.sh "$src"/tests/packaging/*.sh "$src"/scripts/install-cross-deps.sh; do
    expect "shellcheck ${f#"$src"/}" shellcheck_in_src "${f#"$src"/}"
  done
  for f in "$src"/packaging/quenlark.init "$src"/packaging/deb/*; do
    expect "shellcheck ${f#"$src"/}" shellcheck -s sh -e SC1090,SC1091 "$f"
  done
} 2>&1 | record

section "network set-up script"
bash "$src/tests/packaging/netsetup_test.sh" "$src" 2>&1 | record

# ---- the amd64 package ------------------------------------------------------------------
section "amd64 package contents"
dist=$work/dist
deb=$(bash "$src/packaging/make-deb.sh" --arch amd64 --binary "$binary" --out "$dist" 2>"$work/make-deb.err")
newer=$(bash "$src/packaging/make-deb.sh" --arch amd64 --binary "$binary" --out "$dist/newer" --version 1.1.1 2>>"$work/make-deb.err")

# expected_listing: "mode path" for every file the package must hold, sorted.
expected_listing() {
  printf '%s %s\n' -rwxr-xr-x ./opt/quenlark/quenlark -rwxr-xr-x ./opt/quenlark/scripts/network-setup.sh \
    -rw-r--r-- ./opt/quenlark/share/quenlark.default.json -rw-r--r-- ./lib/systemd/system/quenlark.service \
    -rwxr-xr-x ./etc/init.d/quenlark
  local d
  for d in admin/dist web/templates web/static; do
    [ -d "$src/$d" ] || continue
    (cd "$src/$d" && find . -type f -printf "-rw-r--r-- ./opt/quenlark/$d/%P\n")
  done
}
listing() { dpkg-deb -c "$1" | awk '$1 !~ /^d/ {print $1, $6}'; }
{
  expect "make-deb builds the amd64 package" test -f "$deb" -a -f "$newer"
  expect_eq "package holds exactly the installed files, with their modes" "$(expected_listing | sort)" "$(listing "$deb" | sort)"
  expect_eq "every file is owned by root" "" "$(dpkg-deb -c "$deb" | awk '$2 != "root/root"')"
  for d in ./opt/quenlark/web/templates/ ./opt/quenlark/web/static/ ./opt/quenlark/admin/dist/; do
    expect_contains "package has $d" " $d" "$(dpkg-deb -c "$deb" | awk '{print " " $6}')"
  done
  expect_eq "configuration and data are not package files" "" "$(dpkg-deb -c "$deb" | grep -E '/opt/quenlark/(config|data)/')"
  expect_eq "architecture" amd64 "$(dpkg-deb -f "$deb" Architecture)"
  expect_eq "version from the build" 1.1.0 "$(dpkg-deb -f "$deb" Version)"
  depends=$(dpkg-deb -f "$deb" Depends)
  for dep in nftables iproute2 iw "dnsmasq-base | dnsmasq" hostapd jq libc6 libstdc++6 libsqlite3-0; do
    expect_contains "depends on $dep" "$dep" "$depends"
  done
  expect_eq "the init script is a conffile" /etc/init.d/quenlark "$(dpkg-deb --ctrl-tarfile "$deb" | tar -xOf - ./conffiles)"
  dpkg-deb --fsys-tarfile "$deb" | tar -xOf - ./opt/quenlark/quenlark >"$work/packaged"
  expect_eq "packaged executable is stripped" 0 "$(readelf -S "$work/packaged" | grep -c '\.symtab')"
  expect "default configuration is valid JSON" jq -e .machine "$src/packaging/quenlark.default.json" >/dev/null
} 2>&1 | record

section "amd64 package installed with dpkg (private namespaces)"
host_before=$(dpkg-query -W -f='${Status}' quenlark 2>/dev/null; ls -d /opt/quenlark /etc/init.d/quenlark 2>/dev/null)
unshare --mount --net --pid --fork --mount-proc bash "$src/tests/packaging/install_test.sh" "$src" "$deb" "$newer" 2>&1 | record
{
  expect_eq "the host's package database, /opt and /etc are untouched" "$host_before" \
    "$(dpkg-query -W -f='${Status}' quenlark 2>/dev/null; ls -d /opt/quenlark /etc/init.d/quenlark 2>/dev/null)"
} | record

# ---- ARM packages and qemu smoke tests --------------------------------------------------------
if [ "${QUENLARK_CROSS:-0}" = 1 ]; then
  section "arm64 and armhf packages (cross builds)"
  QUENLARK_PKG_ADMIN=0 QUENLARK_PKG_OUT=$work/cross bash "$src/packaging/build-packages.sh" arm64 armhf >"$work/cross.log" 2>&1
  tail -n 4 "$work/cross.log"
  for pair in arm64:aarch64:AArch64 armhf:arm:ARM; do
    IFS=: read -r arch qemu machine <<<"$pair"
    {
      armdeb=$(ls "$work"/cross/quenlark_*_"$arch".deb 2>/dev/null)
      if [ ! -f "$armdeb" ]; then
        fail "$arch package" "$(cat "$work/cross.log")"
        exit 0
      fi
      expect_eq "$arch: architecture field" "$arch" "$(dpkg-deb -f "$armdeb" Architecture)"
      expect_eq "$arch: same files as the amd64 package" "$(listing "$deb" | sort)" "$(listing "$armdeb" | sort)"
      mkdir -p "$work/$arch"
      dpkg-deb -x "$armdeb" "$work/$arch"
      exe=$work/$arch/opt/quenlark/quenlark
      expect "$arch: executable for $machine" bash -c "readelf -h '$exe' | grep -q 'Machine:.*$machine'"
      echo "$arch: stripped executable $(stat -c %s "$exe") bytes"
      # shellcheck disable=SC2016 # expanded by the inner shell
      unshare --net bash -c 'ip link set lo up; . "$1/tests/packaging/lib.sh"; smoke_server "$2 under qemu" "$3" "$4"' \
        _ "$src" "$arch" "qemu-$qemu-static" "$exe"
    } 2>&1 | record
  done
else
  echo
  echo "(cross builds and qemu smoke tests run with QUENLARK_CROSS=1)"
fi

passed=$(grep -c '^ok - ' "$results")
failed=$(grep -c '^not ok - ' "$results")
echo
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ] && [ "$passed" -gt 0 ]
