#!/usr/bin/env bash
# Builds the server and runs it for development: installs what is missing,
# builds the admin app and the server, and starts the server with the
# development configuration and data in ./dev, inside its own network
# namespace so the host's packet filter and traffic control are never
# touched. The server is reachable from this machine at the printed URL.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

bash scripts/install-deps.sh run
[ -f admin/package.json ] && bash scripts/build-admin.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C build -j"$(nproc)" quenlark

dev=$root/dev
mkdir -p "$dev/config" "$dev/data"
if [ ! -f "$dev/config/quenlark.json" ]; then
  # Development mode: debug log, X-Test-MAC header, simulated coins. The LAN
  # and WAN are veth ends inside the namespace.
  cat >"$dev/config/quenlark.json" <<'JSON'
{
  "machine": {"name": "Dev Vendo", "location": "Workbench", "devMode": true},
  "network": {
    "mode": "bridge",
    "wan": {"interface": "ql-wan"},
    "lan": {"interface": "ql-lan", "ip": "10.0.0.1"},
    "hotspot": {"ssid": "Quenlark Dev"}
  },
  "bandwidth": {"defaultDownKbps": 10000},
  "portal": {"title": "Quenlark Dev", "showRates": true, "showVoucher": true}
}
JSON
fi

# The namespace and a veth link to it: host 169.254.77.1, server 169.254.77.2.
ns=quenlark-dev
ip netns del "$ns" 2>/dev/null || true
ip link del ql-dev-host 2>/dev/null || true
ip netns add "$ns"
cleanup() { ip netns del "$ns" 2>/dev/null || true; }
trap cleanup EXIT
ip link add ql-dev-host type veth peer name ql-dev-srv
ip link set ql-dev-srv netns "$ns"
ip addr add 169.254.77.1/30 dev ql-dev-host
ip link set ql-dev-host up
ip -n "$ns" addr add 169.254.77.2/30 dev ql-dev-srv
ip -n "$ns" link set ql-dev-srv up
ip -n "$ns" link set lo up
# Not every kernel has dummy interfaces; veth pairs work everywhere.
ip -n "$ns" link add ql-lan type veth peer name ql-lan-peer
ip -n "$ns" link add ql-wan type veth peer name ql-wan-peer
ip -n "$ns" link set ql-lan-peer up
ip -n "$ns" link set ql-wan-peer up
ip -n "$ns" addr add 10.0.0.1/24 dev ql-lan
ip -n "$ns" link set ql-lan up
ip -n "$ns" link set ql-wan up

echo
echo "quenlark is starting at http://169.254.77.2:3000/  (admin app: http://169.254.77.2:3000/admin/)"
echo "Development mode: send 'X-Test-MAC: AA:BB:CC:00:00:01' to act as a phone. Ctrl-C stops it."
echo
cd "$root"
ip netns exec "$ns" env \
  QUENLARK_CONFIG="$dev/config/quenlark.json" \
  QUENLARK_DB_DIR="$dev/data" \
  QUENLARK_BASE_DIR="$root" \
  "$root/build/src/quenlark"
