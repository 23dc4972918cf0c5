#!/usr/bin/env bash
# network-setup.sh run for real in a network namespace made here, with veth
# interfaces for the LAN and the WAN: addresses, routes, the files it writes
# (checked by dnsmasq --test and hostapd's own parser), idempotence, values
# that could inject lines or commands, and real dnsmasq under the script.
# Usage: netsetup_test.sh <source dir>
set -uo pipefail
src=$1
# shellcheck source=tests/packaging/lib.sh
. "$src/tests/packaging/lib.sh"
script=$src/packaging/network-setup.sh

work=$(mktemp -d /tmp/quenlark-netsetup.XXXXXX)
cd "$work" || exit 1  # a value run as a command would leave "pwned" here
ns=qlpkg-$$
cleanup() {
  local p
  for p in $(ip netns pids "$ns" 2>/dev/null); do kill "$p" 2>/dev/null; done
  ip netns del "$ns" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

ip netns add "$ns"
nsx() { ip netns exec "$ns" "$@"; }
nsx ip link set lo up
nsx ip link add ql-lan type veth peer name ql-lan-peer
nsx ip link add ql-wan type veth peer name ql-wan-peer
nsx ip link set ql-lan-peer up
nsx ip link set ql-wan-peer up

base='{"machine":{"name":"Test"},"network":{"mode":"ap",
  "wan":{"interface":"ql-wan","type":"static","ip":"192.0.2.10","gateway":"192.0.2.1","dns":"192.0.2.53"},
  "lan":{"interface":"ql-lan","ip":"10.0.0.1","netmask":"255.255.255.0","dhcpStart":"10.0.0.10","dhcpEnd":"10.0.0.250"},
  "hotspot":{"ssid":"Vendo","password":"secret123","channel":6,"hidden":false}}}'

# conf <jq filter> [jq args...]: writes the configuration as the base with the filter applied.
conf() {
  local filter=$1
  shift
  jq "$@" "$filter" <<<"$base" >"$work/c.json"
}

root=$work/root
out='' rc=0
setup() {  # runs the script; sets out and rc. Extra arguments are VAR=value.
  out=$(nsx env QUENLARK_CONFIG="$work/c.json" QUENLARK_NETSETUP_ROOT="$root" QUENLARK_NETSETUP_SERVICES=0 "$@" \
    bash "$script" 2>&1)
  rc=$?
}
hostapd_conf() { cat "$root/etc/hostapd/hostapd.conf"; }
dnsmasq_conf() { cat "$root/etc/quenlark/dnsmasq.conf"; }
addrs() { nsx ip -4 -o addr show dev "$1" | awk '{print $4}' | sort | tr '\n' ' '; }
snapshot() {  # everything the script may change: file identities and contents, addresses, routes
  (cd "$root" && find . -type f -printf '%p %i %m\n' | sort && find . -type f -exec md5sum {} + | sort)
  nsx ip -4 -o addr show
  nsx ip -4 route show
  nsx ip -o link show | awk '{print $2, $3}'
}

# ---- the access point mode, static WAN --------------------------------------
conf .
setup
expect_eq "AP mode: script succeeds" 0 "$rc"
expect_eq "AP mode: hostapd.conf" "$(cat <<'EOF'
# Written by quenlark's network-setup.sh from the configuration file; edits here are replaced.
interface=ql-lan
driver=nl80211
ssid=Vendo
utf8_ssid=1
hw_mode=g
channel=6
ieee80211n=1
wmm_enabled=1
auth_algs=1
ignore_broadcast_ssid=0
wpa=2
wpa_key_mgmt=WPA-PSK
rsn_pairwise=CCMP
wpa_passphrase=secret123
EOF
)" "$(hostapd_conf)"
expect_eq "AP mode: dnsmasq.conf" "$(cat <<EOF
# Written by quenlark's network-setup.sh from the configuration file; edits here are replaced.
interface=ql-lan
except-interface=lo
bind-dynamic
no-resolv
no-hosts
domain-needed
bogus-priv
server=192.0.2.53
dhcp-authoritative
no-ping
dhcp-range=10.0.0.10,10.0.0.250,255.255.255.0,12h
dhcp-option=option:router,10.0.0.1
dhcp-option=option:dns-server,10.0.0.1
dhcp-option=114,"http://10.0.0.1/api/captive"
dhcp-leasefile=$root/var/lib/misc/dnsmasq.leases
pid-file=$root/run/quenlark/dnsmasq.pid
EOF
)" "$(dnsmasq_conf)"
expect_eq "hostapd.conf is readable by root only (it holds the pass phrase)" 600 "$(stat -c %a "$root/etc/hostapd/hostapd.conf")"
expect_eq "LAN address set" "10.0.0.1/24 " "$(addrs ql-lan)"
expect "LAN is up" bash -c "ip netns exec $ns ip -o link show dev ql-lan | grep -q '[<,]UP[,>]'"
expect_eq "static WAN address set" "192.0.2.10/24 " "$(addrs ql-wan)"
expect_contains "default route via the WAN gateway" "default via 192.0.2.1 dev ql-wan" "$(nsx ip -4 route show default)"

# Every static WAN address form of the table the server's checks are tested
# against: the forms the server takes are the ones the script sets.
while IFS='|' read -r value verdict _; do
  [[ -z $value || $value == '#'* ]] && continue
  conf ".network.wan.ip = \$v" --arg v "$value"
  setup
  if [ "$verdict" = refused ]; then
    expect_eq "WAN address [$value] refused" 1 "$rc"
    expect_contains "WAN address [$value] refusal names it" "WAN address" "$out"
  else
    expect_eq "WAN address [$value] accepted" 0 "$rc"
    expect_eq "WAN address [$value] set as $verdict" "$verdict " "$(addrs ql-wan)"
  fi
done <"$src/tests/support/wan_address_forms.txt"
conf .
setup
expect_eq "static WAN address back to the base" "192.0.2.10/24 " "$(addrs ql-wan)"
expect "dnsmasq accepts its configuration" dnsmasq --test --conf-file="$root/etc/quenlark/dnsmasq.conf" 2>/dev/null
# hostapd reads the whole file before it touches the radio: a veth has none,
# so a well-formed file gets as far as the driver.
hostapd_check() {
  local o
  o=$(nsx timeout 20 hostapd "$root/etc/hostapd/hostapd.conf" 2>&1)
  [[ $o != *"errors found in configuration file"* && $o == *"Failed to initialize driver"* ]] || { echo "$o" >&2; return 1; }
}
expect "hostapd parses its configuration" hostapd_check

# ---- idempotence -------------------------------------------------------------
before=$(snapshot)
setup
expect_eq "second run succeeds" 0 "$rc"
expect_eq "second run changes nothing" "$before" "$(snapshot)"
expect_eq "second run reports no change" "" "$(grep -E 'address|route|started' <<<"$out")"

# ---- values that are data, however they look ------------------------------------
# Legal values with quotes, spaces and shell syntax are written verbatim, on one line.
lines=$(hostapd_conf | wc -l)
while IFS= read -r v; do
  # shellcheck disable=SC2016 # jq variables
  conf '.network.hotspot.ssid = $v | .network.hotspot.password = ("pw " + $v + " \"$x\"")' --arg v "$v"
  setup
  expect_eq "SSID [$v]: accepted" 0 "$rc"
  expect_eq "SSID [$v]: written verbatim" 1 "$(hostapd_conf | grep -cxF "ssid=$v")"
  expect_eq "SSID [$v]: pass phrase verbatim" 1 "$(hostapd_conf | grep -cxF "wpa_passphrase=pw $v \"\$x\"")"
  expect_eq "SSID [$v]: no extra line" "$lines" "$(hostapd_conf | wc -l)"
  expect "SSID [$v]: hostapd parses it" hostapd_check
done <<EOF
Kape "ni" Juan's \$HOME
\$(touch pwned)
\`touch pwned\`; echo
a;b|c&d > x
  two  spaces  
#not a comment
back\\slash\\n
EOF
expect "no value was ever run as a command" test ! -e "$work/pwned"

# Values a file format cannot carry are refused before anything changes.
conf .
setup
good=$(snapshot)
refused=0
while IFS='|' read -r filter value want; do
  conf "$filter = \$v" --arg v "$(printf '%b' "$value")"
  setup
  if [ "$rc" -ne 0 ] && [[ $out == *"$want"* ]]; then
    pass "refused $filter [$value]"
  else
    fail "refused $filter [$value]" "rc=$rc out=$out"
  fi
  [ "$(snapshot)" = "$good" ] || { fail "refused $filter [$value] changes nothing" "state changed"; refused=1; }
done <<'EOF'
.network.hotspot.ssid|Vendo\nwpa=0|control character
.network.hotspot.ssid|Vendo\rx|control character
.network.hotspot.ssid|Vendo\tx|control character
.network.hotspot.password|secret123\nssid=evil|control character
.network.hotspot.password|short|8 to 63 printable ASCII
.network.hotspot.password|sécret123|8 to 63 printable ASCII
.network.hotspot.ssid|abcdefghijklmnopqrstuvwxyz0123456|longer than 32
.network.lan.interface|ql-lan;reboot|interface name
.network.lan.interface|$(touch /tmp/x)|interface name
.network.wan.interface|ql wan|interface name
.network.lan.ip|10.0.0.1\nserver=6.6.6.6|control character
.network.lan.ip|10.0.0.01|not an IPv4 address
.network.wan.dns|8.8.8.8;reboot|not an IPv4 address
.network.wan.dns|8.8.8.8\nserver=6.6.6.6|control character
.network.lan.netmask|255.0.255.0|not a valid netmask
.network.lan.dhcpStart|10.0.1.10|outside the LAN
.network.lan.dhcpEnd|10.0.0.5|after its end
.network.wan.type|pppoe|unknown
.network.wan.gateway|192.0.2.1 dev lo|not an IPv4 address
.network.hotspot.ssid||needs an SSID
EOF
[ "$refused" -eq 0 ] && pass "refused values change nothing"
for bad in '.network.hotspot.channel = 15' '.network.hotspot.channel = "six"' '.network.hotspot.hidden = "yes"' '.network.lan = "eth1"'; do
  conf "$bad"
  setup
  expect_eq "refused [$bad]" 1 "$rc"
  expect_eq "refused [$bad] changes nothing" "$good" "$(snapshot)"
done
expect "a refused value is named in the message" grep -q 'hotspot channel' <<<"$(conf '.network.hotspot.channel = 15'; setup; echo "$out")"

# ---- changes replace what the script set, and only that ------------------------------
conf .
setup
nsx ip addr add 10.9.9.9/24 dev ql-lan
conf '.network.lan.ip = "192.168.50.1" | .network.lan.dhcpStart = "192.168.50.20" | .network.lan.dhcpEnd = "192.168.50.99"'
setup
expect_eq "new LAN address replaces the old one, a foreign address stays" "10.9.9.9/24 192.168.50.1/24 " "$(addrs ql-lan)"
expect_contains "DHCP range follows the LAN" "dhcp-range=192.168.50.20,192.168.50.99,255.255.255.0,12h" "$(dnsmasq_conf)"
expect_contains "the captive-portal API announced on the LAN address" 'dhcp-option=114,"http://192.168.50.1/api/captive"' "$(dnsmasq_conf)"

conf '.network.wan.type = "dhcp"'
setup
expect_eq "static to DHCP WAN: script succeeds" 0 "$rc"
expect_eq "static to DHCP WAN: the static address goes" "" "$(addrs ql-wan)"

conf '.network.hotspot.hidden = true | .network.hotspot.channel = 36 | .network.hotspot.password = ""'
setup
expect_contains "hidden network" "ignore_broadcast_ssid=1" "$(hostapd_conf)"
expect_contains "channel 36 is 5 GHz" "hw_mode=a" "$(hostapd_conf)"
expect_eq "no password: open network" "" "$(hostapd_conf | grep -E '^(wpa|wpa_passphrase|wpa_psk)=')"

# ---- a WAN failure leaves the LAN configured ---------------------------------------
conf '.network.wan.interface = "ql-nowan" | .network.lan.dhcpEnd = "10.0.0.200"'
setup
expect_eq "missing WAN: script fails" 1 "$rc"
expect_contains "missing WAN: message names it" "WAN interface ql-nowan does not exist" "$out"
expect_eq "missing WAN: LAN still configured" "10.0.0.1/24 10.9.9.9/24 " "$(addrs ql-lan)"
expect_contains "missing WAN: DHCP still configured" "dhcp-range=10.0.0.10,10.0.0.200," "$(dnsmasq_conf)"

# A missing LAN fails before anything is written.
rm -rf "$root"
conf '.network.lan.interface = "ql-nolan"'
setup
expect_eq "missing LAN: script fails" 1 "$rc"
expect_contains "missing LAN: message names it" "LAN interface ql-nolan does not exist" "$out"
expect "missing LAN: nothing written" test ! -e "$root/etc"

# ---- bridge mode with real dnsmasq ---------------------------------------------------
rm -rf "$root"
conf '.network.mode = "bridge"'
dnsmasq_pid() { cat "$root/run/quenlark/dnsmasq.pid" 2>/dev/null; }
setup QUENLARK_NETSETUP_SERVICES=1
expect_eq "bridge mode with services: script succeeds" 0 "$rc"
[ "$rc" -eq 0 ] || echo "$out" >&2
expect "bridge mode: no access point file" test ! -e "$root/etc/hostapd/hostapd.conf"
pid1=$(dnsmasq_pid)
expect_eq "dnsmasq runs" dnsmasq "$(cat "/proc/$pid1/comm" 2>/dev/null)"
expect_contains "dnsmasq serves DHCP on the LAN" "0.0.0.0%ql-lan:67" "$(nsx ss -lunp | grep dnsmasq)"
expect_contains "dnsmasq serves DNS on the LAN address" "10.0.0.1:53" "$(nsx ss -lunp | grep dnsmasq)"
setup QUENLARK_NETSETUP_SERVICES=1
expect_eq "unchanged configuration keeps dnsmasq running as it is" "$pid1" "$(dnsmasq_pid)"
conf '.network.mode = "bridge" | .network.lan.dhcpEnd = "10.0.0.100"'
setup QUENLARK_NETSETUP_SERVICES=1
pid2=$(dnsmasq_pid)
expect "changed configuration restarts dnsmasq" test -n "$pid2" -a "$pid2" != "$pid1"
expect "the old dnsmasq is gone" await_gone "$pid1" 5
expect_eq "the new dnsmasq runs" dnsmasq "$(cat "/proc/$pid2/comm" 2>/dev/null)"
kill "$pid2" 2>/dev/null

# ---- a LAN bridge built from listed ports ---------------------------------------------
rm -rf "$root"
for p in ql-p1 ql-p2; do nsx ip link add "$p" type veth peer name "$p-peer"; done
ports() { nsx ip -j link show master ql-br | jq -r '[.[].ifname] | sort | join(" ")'; }
bridged='.network.mode = "bridge" | .network.lan.interface = "ql-br"'
conf "$bridged"' | .network.lan.ports = "ql-p1, ql-p2"'
setup
expect_eq "LAN bridge: script succeeds" 0 "$rc"
[ "$rc" -eq 0 ] || echo "$out" >&2
expect_eq "LAN bridge: made as a bridge" bridge "$(nsx ip -j -d link show dev ql-br | jq -r '.[0].linkinfo.info_kind')"
expect_eq "LAN bridge: both ports joined" "ql-p1 ql-p2" "$(ports)"
expect_eq "LAN bridge: the gateway address is on the bridge" "10.0.0.1/24 " "$(addrs ql-br)"
expect_contains "LAN bridge: DHCP and DNS on the bridge" "interface=ql-br" "$(dnsmasq_conf)"
before=$(snapshot)
setup
expect_eq "LAN bridge: second run changes nothing" "$before" "$(snapshot)"
conf "$bridged"' | .network.lan.ports = "ql-p2"'
setup
expect_eq "LAN bridge: a port no longer listed leaves it" "ql-p2" "$(ports)"
conf "$bridged"' | .network.lan.ports = "ql-p1 ql-p2"'
setup
expect_eq "LAN bridge: a port listed again joins it" "ql-p1 ql-p2" "$(ports)"
good=$(snapshot)
while IFS='@' read -r filter want; do  # '@': the filters hold '|'
  conf "$filter"
  setup
  if [ "$rc" -ne 0 ] && [[ $out == *"$want"* ]]; then pass "LAN bridge: refused [$filter]"; else fail "LAN bridge: refused [$filter]" "rc=$rc out=$out"; fi
  expect_eq "LAN bridge: refused [$filter] changes nothing" "$good" "$(snapshot)"
done <<EOF
$bridged | .network.lan.ports = "ql-p1 ql-p2" | .network.mode = "ap"@needs a Wi-Fi interface among the LAN ports
$bridged | .network.lan.ports = "ql-p1 ql-wan"@the WAN interface ql-wan cannot be a LAN port
$bridged | .network.lan.ports = "ql-p1;reboot"@interface name
$bridged | .network.lan.ports = "ql-br"@cannot be a port of itself
$bridged | .network.lan.ports = "ql-p1 ql-p9"@LAN port ql-p9 does not exist
.network.mode = "bridge" | .network.lan.ports = "ql-p1"@LAN interface ql-lan is not a bridge
EOF
