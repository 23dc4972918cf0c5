#!/usr/bin/env bash
# Installs the Debian packages the project needs. Safe to run again: only
# what is missing is installed.
#   install-deps.sh run   what building and running the server needs (scripts/run.sh)
#   install-deps.sh       everything: the above, and what the tests, the
#                         benchmarks and the package build need (scripts/test.sh)
set -euo pipefail
part=${1:-all}

RUN_PACKAGES=(
  # build
  g++ cmake make pkg-config ninja-build ccache
  # libraries
  libboost1.81-dev nlohmann-json3-dev libsqlite3-dev libssl-dev libcrypt-dev
  libarchive-dev libcurl4-openssl-dev libkainjow-mustache-dev libnftables-dev zlib1g-dev
  # the GPIO character device (header here, the library opened at run time)
  libgpiod-dev libgpiod2
  # QR codes on voucher cards; phone makers from the IEEE list of address prefixes
  libqrencode-dev ieee-data
  # the fleet link's MQTT client
  libmosquitto-dev
  # tools the server runs
  nftables conntrack iproute2 iw coreutils util-linux procps
  # the zone database the machine's time zone is read from
  tzdata
  # npm reaches its registry over TLS (a minimal Debian lacks the authorities)
  ca-certificates
)
TEST_PACKAGES=(
  # the lock annotations, libFuzzer and the sanitizer runtimes of clang 19 (the fuzz targets)
  clang-19 libclang-rt-19-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev sqlite3 curl wrk nginx-light
  # real DHCP clients for the crowd of phones asking for leases at once
  udhcpc
  # reads the voucher cards' QR codes back (drawn to pictures first)
  zbar-tools librsvg2-bin
  # the fleet tests' MQTT broker (mosquitto_passwd for its password file, mosquitto_pub for other machines)
  mosquitto mosquitto-clients
  # browser tests; an English word list finds words left untranslated on the Filipino screens
  chromium wamerican
  # what the installed product runs beside the server, and the checks of its scripts
  jq shellcheck dnsmasq-base hostapd
  # the package tests sign an admin token; systemd-analyze rates the unit's sandbox
  openssl systemd
)

case $part in
  run) wanted=("${RUN_PACKAGES[@]}") ;;
  all) wanted=("${RUN_PACKAGES[@]}" "${TEST_PACKAGES[@]}") ;;
  *) echo "usage: $0 [run|all]" >&2; exit 2 ;;
esac

missing=()
for p in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

# Node.js and npm (the admin app's build) may come from outside Debian's
# archive on some machines; take Debian's only when none is on the PATH.
# Debian 12's Node 18 is enough (admin/package.json, "engines").
command -v node >/dev/null && command -v npm >/dev/null || missing+=(nodejs npm)

if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
