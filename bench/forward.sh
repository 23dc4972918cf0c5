#!/usr/bin/env bash
# Small-packet forwarding through the gateway, each figure with its goal:
# 64-byte UDP frames from a phone to the WAN (upload) and back (download),
# bare kernel forwarding against the real server's firewall and shaping with
# 1 and with 200 paying phones, in one run on the same namespaces, pinned to
# 2 and to 4 CPUs (taskset). The frames come from forward_blast, one sending
# thread per CPU; the gateway's outgoing device counts what was forwarded.
# The shaping tree's rates are set far above what is sent, so what is
# measured is the cost per packet, never a rate limit. Root only.
#
#   bench/forward.sh [seconds per figure, default 3]
#   QUENLARK_BENCH_BUILD: the release build (default build-bench, made here)
#   QUENLARK_BENCH_CPUS: the CPU lists to pin to (default "0,1 0-3")
set -euo pipefail

repo="$(cd "$(dirname "$0")/.." && pwd)"
build="${QUENLARK_BENCH_BUILD:-$repo/build-bench}"
[ "$(id -u)" -eq 0 ] || { echo "run as root (network namespaces)" >&2; exit 1; }

if [ "${1:-}" != "--pinned" ]; then
  duration="${1:-3}"
  for tool in cmake ninja ip nft tc sqlite3 taskset; do
    command -v "$tool" >/dev/null || { echo "missing: $tool (scripts/install-deps.sh)" >&2; exit 1; }
  done
  cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
    -DQUENLARK_TESTS=OFF -DQUENLARK_BENCH=ON >/dev/null
  ninja -C "$build" -j"$(nproc)" quenlark forward_blast >/dev/null
  for cpus in ${QUENLARK_BENCH_CPUS:-0,1 0-3}; do
    if ! taskset -c "$cpus" true 2>/dev/null; then
      echo "forwarding on CPUs $cpus: this machine does not have them"
      continue
    fi
    taskset -c "$cpus" "$0" --pinned "$duration" "$cpus"
  done
  exit 0
fi

duration="$2"
cpus="$3"
ncpus=$(taskset -pc $$ | awk -F': ' '{print $2}' | tr ',' '\n' |
  awk -F- '{n += (NF == 2 ? $2 - $1 + 1 : 1)} END {print n}')
binary="$build/src/quenlark"
blast="$build/bench/forward/forward_blast"
warm=1

ns=qlf$$ work="$(mktemp -d)" server=""
gw=$ns-gw phone=$ns-phone wan=$ns-wan
cleanup() {
  if [ -n "$server" ]; then kill "$server"; wait "$server" 2>/dev/null || true; fi
  for n in "$gw" "$phone" "$wan"; do ip netns del "$n" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# --- phone 10.0.0.50 -- lan0 10.0.0.1 [gateway] wan0 192.0.2.1 -- 192.0.2.2
# The WAN end is the address 192.0.2.99 of the WAN host's link (a permanent
# neighbour), and each far end drops what reaches it at once: what is
# measured is the gateway's forwarding, not a receiver.
phone_mac=02:00:00:00:00:32 lan_mac=02:00:00:00:00:01 wan0_mac=02:00:00:00:01:01 wan_mac=02:00:00:00:01:02
for n in "$gw" "$phone" "$wan"; do ip netns add "$n"; ip -n "$n" link set lo up; done
ip link add lan0 netns "$gw" address $lan_mac type veth peer name eth0 netns "$phone" address $phone_mac
ip link add wan0 netns "$gw" address $wan0_mac type veth peer name eth0 netns "$wan" address $wan_mac
ip -n "$gw" addr add 10.0.0.1/24 dev lan0
ip -n "$gw" addr add 192.0.2.1/24 dev wan0
ip -n "$phone" addr add 10.0.0.50/24 dev eth0
ip -n "$wan" addr add 192.0.2.2/24 dev eth0
for n in "$gw:lan0" "$gw:wan0" "$phone:eth0" "$wan:eth0"; do ip -n "${n%%:*}" link set "${n#*:}" up; done
ip -n "$phone" route add default via 10.0.0.1
ip -n "$gw" route add default via 192.0.2.2
ip -n "$gw" neigh replace 10.0.0.50 lladdr $phone_mac dev lan0 nud permanent
ip -n "$gw" neigh replace 192.0.2.99 lladdr $wan_mac dev wan0 nud permanent
for n in "$phone" "$wan"; do
  ip netns exec "$n" nft -f - <<'NFT'
table netdev sink {
  chain in { type filter hook ingress device eth0 priority 0; policy accept; meta protocol ip drop; }
}
NFT
done
ip netns exec "$gw" sysctl -qw net.ipv4.ip_forward=1
in_gw() { ip netns exec "$gw" "$@"; }

# measure <up|down> <download destination>: packets forwarded a second.
measure() {
  local dev from args
  if [ "$1" = up ]; then
    dev=wan0 from=$phone args=(eth0 "$phone_mac" "$lan_mac" 10.0.0.50 192.0.2.99 40000 9)
  else
    dev=lan0 from=$wan args=(eth0 "$wan_mac" "$wan0_mac" 192.0.2.99 "$2" 9 40000)
  fi
  local vary="vary-sport"
  [ "$1" = down ] && vary="vary-dport"
  ip netns exec "$from" "$blast" "${args[@]}" "$(awk -v d="$duration" -v w=$warm 'BEGIN {print d + w + 0.5}')" \
    "$vary" >/dev/null &
  local sender=$!
  sleep $warm
  local a t0 b t1
  a=$(in_gw cat /sys/class/net/$dev/statistics/tx_packets)
  t0=$(date +%s%N)
  sleep "$duration"
  b=$(in_gw cat /sys/class/net/$dev/statistics/tx_packets)
  t1=$(date +%s%N)
  wait "$sender"
  awk -v n=$((b - a)) -v ns=$((t1 - t0)) 'BEGIN { printf "%.0f", n / (ns / 1e9) }'
}
# A short burst each way first, so that the flows the figures measure are
# established ones (seen both ways), as a phone's traffic mostly is.
prime() {
  local saved=$duration
  duration=0.3 warm=0.2
  measure up >/dev/null
  measure down "$1" >/dev/null
  duration=$saved warm=1
}

# Each figure as it is measured: what, now, the goal, whether it is met.
row() { printf '%-54s %-40s %-8s %s\n' "$@"; }
# goal_row <figure> <pps> <bare pps>
goal_row() {
  local r met
  r=$(awk -v a="$2" -v b="$3" 'BEGIN { printf "%.2f", a / b }')
  met=$(awk -v r="$r" 'BEGIN { print (r >= 0.9) ? "met" : "NOT met" }')
  row "$1" "${r}x ($2 vs $3 packets/s)" ">= 0.9x" "$met"
}

echo
row "forwarding, $ncpus CPUs ($cpus), $duration s a figure" "now" "goal" ""
prime 10.0.0.50
bare_up=$(measure up)
bare_down=$(measure down 10.0.0.50)
row "bare upload, 64-byte UDP" "$bare_up packets/s" "" ""
row "bare download, 64-byte UDP" "$bare_down packets/s" "" ""

# --- the server as on a board, its paying phones restored at start
mkdir -p "$work/data"
cp -r "$repo/web" "$work/web"
config() {
  cat >"$work/quenlark.json" <<CONF
{
  "network": {
    "wan": {"interface": "wan0", "type": "static", "ip": "192.0.2.1", "gateway": "192.0.2.2", "dns": "192.0.2.2"},
    "lan": {"interface": "lan0", "ip": "10.0.0.1", "netmask": "255.255.255.0",
            "dhcpStart": "10.0.0.10", "dhcpEnd": "10.0.0.250"}
  },
  "bandwidth": {"linkKbps": $1},
  "admin": {"secret": "bench-secret"}
}
CONF
}
# The server, started in the gateway; wait_shaped tells when it is ready.
start_server() {
  (cd "$work" && exec ip netns exec "$gw" env QUENLARK_CONFIG="$work/quenlark.json" QUENLARK_DB_DIR="$work/data" \
    "$binary" >>"$work/server.log" 2>&1) &
  server=$!
}
stop_server() { kill "$server"; wait "$server" 2>/dev/null || true; server=""; }
sql() { sqlite3 "$work/data/quenlark.db" "$@"; }
# paying <n>: n running sessions, the measured phone's the last one made.
paying() {
  sql "DELETE FROM sessions; DELETE FROM clients;
       WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < $1 - 2)
       INSERT INTO clients (mac, ip_address, first_seen, last_seen)
         SELECT printf('02:00:00:02:%02x:%02x', i >> 8 & 255, i & 255), '10.0.0.' || (51 + i),
                datetime('now') || '+00:00', datetime('now') || '+00:00' FROM n WHERE $1 > 1;
       INSERT INTO clients (mac, ip_address, first_seen, last_seen)
         VALUES ('$phone_mac', '10.0.0.50', datetime('now') || '+00:00', datetime('now') || '+00:00');
       INSERT INTO sessions (client_id, mac, ip_address, type, started_at, expires_at, remaining_secs, is_active,
                             is_paused, created_at, updated_at)
         SELECT id, mac, ip_address, 'coin', datetime('now') || '+00:00', datetime('now', '+1 day') || '+00:00',
                86400, 1, 0, datetime('now') || '+00:00', datetime('now') || '+00:00' FROM clients ORDER BY id;"
}
# Until the server has shaped all n phones (their classes and the defaults).
wait_shaped() {
  for _ in $(seq 400); do
    kill -0 "$server" 2>/dev/null || break
    [ "$(in_gw tc class show dev lan0 | grep -c '^class htb')" -ge $(($1 + 2)) ] && return 0
    sleep 0.05
  done
  echo "the server did not shape $1 phones:" >&2
  tail -20 "$work/server.log" >&2
  exit 1
}

config 0
start_server
wait_shaped 0
stop_server
sql "INSERT OR REPLACE INTO settings (key, value, category) VALUES ('first_boot_complete', 'true', 'system')"

# With the owner's link rate set (far above what is sent) every phone's
# uploads are held to it, so each passes the upload device; without one a
# phone without an upload speed never meets it (downloads are then held to
# 100 Mbit/s, so only the upload is measured).
for setting in "10000000 1 up,down" "10000000 200 up,down" "0 1 up" "0 200 up"; do
  read -r link phones dirs <<<"$setting"
  config "$link"
  paying "$phones"
  start_server
  wait_shaped "$phones"
  prime 192.0.2.1
  what="$phones paying phone$([ "$phones" = 1 ] || echo s)"
  [ "$link" = 0 ] && what="$what, no upload limit" || what="$what, uploads limited"
  goal_row "upload, $what" "$(measure up)" "$bare_up"
  [[ $dirs == *down* ]] && goal_row "download, $what" "$(measure down 192.0.2.1)" "$bare_down"
  stop_server
done

