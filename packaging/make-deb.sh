#!/usr/bin/env bash
# Assembles one Debian package from a built executable and the files that are
# installed beside it, in a staging tree, with dpkg-deb.
#
#   bash packaging/make-deb.sh --arch amd64|arm64|armhf --binary PATH --out DIR [--version V]
#
# Installed layout (everything under /opt/quenlark belongs to the package
# except config/quenlark.json and data/, which postinst creates once and only
# purge removes):
#   /opt/quenlark/quenlark                      the server (stripped)
#   /opt/quenlark/scripts/network-setup.sh      network set-up
#   /opt/quenlark/web/templates, web/static     portal and setup pages
#   /opt/quenlark/admin/dist                    the built admin app
#   /opt/quenlark/share/quenlark.default.json   first configuration
#   /lib/systemd/system/quenlark.service, /etc/init.d/quenlark
#   /etc/modules-load.d/quenlark.conf           ifb, for the upload shaping device, at every boot
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
src=$(dirname "$here")

arch='' binary='' out='' version=''
while (($#)); do
  case $1 in
    --arch) arch=$2; shift 2 ;;
    --binary) binary=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    --version) version=$2; shift 2 ;;
    *) echo "make-deb: unknown argument $1" >&2; exit 2 ;;
  esac
done
if [ -z "$arch" ] || [ -z "$binary" ] || [ -z "$out" ]; then
  echo "usage: make-deb.sh --arch A --binary PATH --out DIR [--version V]" >&2
  exit 2
fi
[ -n "$version" ] || version=$(sed -n 's/^project(quenlark VERSION \([0-9.]*\).*/\1/p' "$src/CMakeLists.txt")
[ -n "$version" ] || { echo "make-deb: cannot find the version in CMakeLists.txt" >&2; exit 1; }

case $arch in
  amd64) triple=x86_64-linux-gnu; machine="X86-64" ;;
  arm64) triple=aarch64-linux-gnu; machine="AArch64" ;;
  armhf) triple=arm-linux-gnueabihf; machine="ARM" ;;
  *) echo "make-deb: unsupported architecture $arch" >&2; exit 2 ;;
esac
[ -x "$binary" ] || { echo "make-deb: no executable at $binary" >&2; exit 1; }
readelf -h "$binary" | grep -q "Machine:.*$machine" || { echo "make-deb: $binary is not an $arch executable" >&2; exit 1; }
[ -f "$src/admin/dist/index.html" ] || { echo "make-deb: admin/dist is missing: run bash scripts/build-admin.sh first" >&2; exit 1; }

strip_tool="strip"
[ "$arch" = amd64 ] || strip_tool="$triple-strip"

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
chmod 0755 "$stage"
opt=$stage/opt/quenlark

install -d -m 0755 "$opt/scripts" "$opt/web/templates" "$opt/web/static" "$opt/admin" "$opt/share" \
  "$stage/lib/systemd/system" "$stage/etc/init.d" "$stage/etc/modules-load.d" "$stage/DEBIAN"
install -m 0755 "$binary" "$opt/quenlark"
"$strip_tool" --strip-unneeded "$opt/quenlark"
install -m 0755 "$here/network-setup.sh" "$opt/scripts/network-setup.sh"
install -m 0644 "$here/quenlark.default.json" "$opt/share/quenlark.default.json"
install -m 0644 "$here/quenlark.service" "$stage/lib/systemd/system/quenlark.service"
install -m 0755 "$here/quenlark.init" "$stage/etc/init.d/quenlark"
printf 'ifb\n' >"$stage/etc/modules-load.d/quenlark.conf"
chmod 0644 "$stage/etc/modules-load.d/quenlark.conf"

# Page templates and static files, as far as the source tree has them.
for d in templates static; do
  if [ -d "$src/web/$d" ]; then
    cp -R "$src/web/$d/." "$opt/web/$d/"
  else
    echo "make-deb: warning: web/$d is missing from the source tree" >&2
  fi
done
cp -R "$src/admin/dist" "$opt/admin/dist"
find "$opt/web" "$opt/admin" -type d -exec chmod 0755 {} +
find "$opt/web" "$opt/admin" -type f -exec chmod 0644 {} +

# Shared-library dependencies from the executable itself; libarchive and
# libcurl (backups, updates) and libgpiod (the coin input through the GPIO
# character device) are opened at run time, so they are named below.
shlibs_dir=$(mktemp -d)
mkdir -p "$shlibs_dir/debian"
printf 'Source: quenlark\n\nPackage: quenlark\nArchitecture: any\n' >"$shlibs_dir/debian/control"
shlibs=$(cd "$shlibs_dir" && DEB_HOST_ARCH=$arch dpkg-shlibdeps -O "$opt/quenlark" 2>"$shlibs_dir/err" | sed -n 's/^shlibs:Depends=//p') || true
if [ -z "$shlibs" ]; then
  echo "make-deb: dpkg-shlibdeps failed for $arch:" >&2
  cat "$shlibs_dir/err" >&2
  rm -rf "$shlibs_dir"
  exit 1
fi
rm -rf "$shlibs_dir"

size=$(du -sk --exclude=DEBIAN "$stage" | cut -f1)
cat >"$stage/DEBIAN/control" <<EOF
Package: quenlark
Version: $version
Architecture: $arch
Maintainer: quenlark developers <dev@quenlark.invalid>
Section: net
Priority: optional
Installed-Size: $size
Depends: $shlibs, libarchive13, libcurl4, libgpiod2, nftables, conntrack, iproute2, iw, dnsmasq-base | dnsmasq, hostapd, jq, tzdata
Recommends: isc-dhcp-client | dhcpcd-base, rfkill, ieee-data, mosquitto
Description: coin-operated Wi-Fi hotspot controller
 quenlark runs a coin-operated Wi-Fi hotspot (a vendo) on a small ARM board:
 a captive portal for customers' phones, coin, voucher and free-time sales,
 per-client access through nftables and shaping through tc, and an admin web
 app for the owner at http://<board>:3000/admin/. A first-boot wizard at
 http://<board>:3000/setup sets the admin password and the network.
EOF
printf '/etc/init.d/quenlark\n/etc/modules-load.d/quenlark.conf\n' >"$stage/DEBIAN/conffiles"
for s in postinst prerm postrm; do install -m 0755 "$here/deb/$s" "$stage/DEBIAN/$s"; done

mkdir -p "$out"
deb=$out/quenlark_${version}_${arch}.deb
dpkg-deb --root-owner-group -Zxz --build "$stage" "$deb" >/dev/null
echo "$deb"
