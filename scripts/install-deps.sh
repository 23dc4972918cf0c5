#!/usr/bin/env bash
# Installs every Debian package the project needs to build, run and test.
# Safe to run again: apt-get skips what is already present.
set -euo pipefail

PACKAGES=(
  # build
  g++ clang-19 cmake make pkg-config ninja-build ccache
  # libFuzzer and the sanitizer runtimes of clang 19 (the fuzz targets)
  libclang-rt-19-dev
  # libraries
  libboost1.81-dev nlohmann-json3-dev libsqlite3-dev libssl-dev libcrypt-dev
  libarchive-dev libcurl4-openssl-dev libkainjow-mustache-dev libnftables-dev zlib1g-dev
  # the GPIO character device (header here, the library opened at run time)
  libgpiod-dev libgpiod2
  # the fleet link's MQTT client
  libmosquitto-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev sqlite3 curl wrk nginx-light
  # the fleet tests' MQTT broker (mosquitto_passwd for its password file, mosquitto_pub for other machines)
  mosquitto mosquitto-clients
  # tools the server runs
  nftables conntrack iproute2 iw coreutils util-linux procps
  # the zone database the machine's time zone is read from
  tzdata
  # browser tests
  chromium
  # installable product
  jq shellcheck dnsmasq-base hostapd
  # the package tests sign an admin token; systemd-analyze rates the unit's sandbox
  openssl systemd
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

# Node.js and npm may come from outside Debian's archive on some machines;
# take Debian's only when none is on the PATH.
command -v node >/dev/null && command -v npm >/dev/null || missing+=(nodejs npm)

if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
