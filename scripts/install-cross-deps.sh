#!/usr/bin/env bash
# Installs what the ARM packages need on an amd64 Debian 12 machine: Debian's
# cross compilers, the target architectures' libraries through multiarch, and
# qemu-user to run the ARM binaries in the smoke tests. Safe to run again.
set -euo pipefail

ARCHES=(arm64 armhf)
LIBS=(libsqlite3-dev libssl-dev libarchive-dev libcurl4-openssl-dev libgpiod-dev libcrypt-dev libnftables-dev libqrencode-dev libmosquitto-dev zlib1g-dev libstdc++6 libc6)
TOOLS=(g++-aarch64-linux-gnu g++-arm-linux-gnueabihf qemu-user-static dpkg-dev binutils-multiarch)

sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)

added=0
for a in "${ARCHES[@]}"; do
  if ! dpkg --print-foreign-architectures | grep -qx "$a"; then
    "${sudo_cmd[@]}" dpkg --add-architecture "$a"
    added=1
  fi
done

wanted=("${TOOLS[@]}")
for a in "${ARCHES[@]}"; do
  for l in "${LIBS[@]}"; do wanted+=("$l:$a"); done
done

missing=()
for p in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  if ((added)) || ! ls /var/lib/apt/lists/*_binary-arm64_Packages* >/dev/null 2>&1; then
    "${sudo_cmd[@]}" apt-get update -qq
  fi
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" \
    || { "${sudo_cmd[@]}" apt-get update -qq; "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"; }
fi
