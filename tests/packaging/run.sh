#!/usr/bin/env bash
# Packaging tests: shellcheck over every shell file we ship, the network
# set-up script in a network namespace, the amd64 package's contents, and the
# package installed, run, upgraded, removed and purged with dpkg inside a
# private mount and network namespace. The ARM packages have their own test
# (cross_test.sh): it needs the cross builds.
#
#   bash tests/packaging/run.sh [path to the amd64 quenlark executable]
#
# Ends with the line "N passed, N failed"; exits non-zero on any failure.
set -uo pipefail
src=${QUENLARK_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
binary=${1:-${QUENLARK_BINARY_DIR:-$src/build}/src/quenlark}
# The build tree the executable comes from (<build>/src/quenlark) and the
# version CMake generated there from project(VERSION ...), which the package
# must carry; the upgrade installs a version dpkg orders after it.
build=${QUENLARK_BINARY_DIR:-$(dirname "$(dirname "$binary")")}
version=$(sed -n 's/.*kVersion = "\(.*\)";.*/\1/p' "$build/generated/core/version.h" 2>/dev/null)
newer_version=$version.1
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
  for tool in shellcheck jq dnsmasq hostapd dpkg-deb dpkg-shlibdeps unshare curl readelf systemd-analyze ss pgrep setpriv nsenter openssl node; do
    expect "tool $tool is installed" command -v "$tool" >/dev/null
  done
  expect "server executable exists" test -x "$binary"
  expect "the build's version is known" test -n "$version"
  expect "admin app is built" test -f "$src/admin/dist/index.html"
} | record

section shellcheck
# From the source tree, where the paths of sourced files resolve.
shellcheck_in_src() { (cd "$src" && shellcheck -x "$1"); }
{
  for f in "$src"/packaging/*.sh "$src"/tests/packaging/*.sh "$src"/scripts/*.sh; do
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
newer=$(bash "$src/packaging/make-deb.sh" --arch amd64 --binary "$binary" --out "$dist/newer" --version "$newer_version" 2>>"$work/make-deb.err")

{
  expect "make-deb builds the amd64 package" test -f "$deb" -a -f "$newer"
  expect_eq "package holds exactly the installed files, with their modes" "$(expected_listing "$src" | sort)" "$(listing "$deb" | sort)"
  expect_eq "every file is owned by root" "" "$(dpkg-deb -c "$deb" | awk '$2 != "root/root"')"
  for d in ./opt/quenlark/web/templates/ ./opt/quenlark/web/static/ ./opt/quenlark/admin/dist/; do
    expect_contains "package has $d" " $d" "$(dpkg-deb -c "$deb" | awk '{print " " $6}')"
  done
  expect_eq "configuration and data are not package files" "" "$(dpkg-deb -c "$deb" | grep -E '/opt/quenlark/(config|data)/')"
  expect_eq "architecture" amd64 "$(dpkg-deb -f "$deb" Architecture)"
  expect_eq "version from the build" "$version" "$(dpkg-deb -f "$deb" Version)"
  depends=$(dpkg-deb -f "$deb" Depends)
  for dep in nftables conntrack iproute2 iw "dnsmasq-base | dnsmasq" hostapd jq tzdata libc6 libstdc++6 libsqlite3-0 libnftables1 libarchive13 libcurl4 libgpiod2; do
    expect_contains "depends on $dep" "$dep" "$depends"
  done
  expect_eq "the init script and the modules list are conffiles" "/etc/init.d/quenlark
/etc/modules-load.d/quenlark.conf" "$(dpkg-deb --ctrl-tarfile "$deb" | tar -xOf - ./conffiles)"
  expect_eq "the ifb module is loaded at boot" ifb "$(dpkg-deb --fsys-tarfile "$deb" | tar -xOf - ./etc/modules-load.d/quenlark.conf)"
  dpkg-deb --fsys-tarfile "$deb" | tar -xOf - ./opt/quenlark/quenlark >"$work/packaged"
  expect_eq "packaged executable is stripped" 0 "$(readelf -S "$work/packaged" | grep -c '\.symtab')"
  expect "default configuration is valid JSON" jq -e .machine "$src/packaging/quenlark.default.json" >/dev/null
} 2>&1 | record

section "amd64 package installed with dpkg (private namespaces)"
host_before=$(dpkg-query -W -f='${Status}' quenlark 2>/dev/null; ls -d /opt/quenlark /etc/init.d/quenlark 2>/dev/null)
unshare --mount --net --pid --fork --mount-proc bash "$src/tests/packaging/install_test.sh" "$src" "$deb" "$newer" "$newer_version" 2>&1 | record
{
  expect_eq "the host's package database, /opt and /etc are untouched" "$host_before" \
    "$(dpkg-query -W -f='${Status}' quenlark 2>/dev/null; ls -d /opt/quenlark /etc/init.d/quenlark 2>/dev/null)"
} | record

summarize "$results"
