#!/usr/bin/env bash
# Configures this machine's network from quenlark's configuration file: the
# LAN address, the DHCP server and DNS forwarder on the LAN (dnsmasq), the
# access point on the LAN interface in every mode but "bridge" (hostapd), and
# the WAN by DHCP or a static address. With network.lan.ports the LAN
# interface is a Linux bridge of those ports, made when missing: wired ports
# join it here, a Wi-Fi port carries the access point and hostapd joins it. The server runs it after the owner
# saves network settings, and the service runs it before every start.
#
# Running it again with the same configuration changes nothing. Everything is
# checked before anything is touched, and the LAN is configured before the
# WAN, so a bad WAN setting never costs the owner LAN access to the admin app.
# Values from the configuration are data: they are checked against what each
# file format can carry and are never evaluated.
#
# Environment:
#   QUENLARK_CONFIG            configuration file (default /opt/quenlark/config/quenlark.json)
#   QUENLARK_NETSETUP_ROOT     prefix for every file this script writes (default: none)
#   QUENLARK_NETSETUP_SERVICES 0 to write files and set addresses without starting,
#                              restarting or stopping any daemon (default 1)
set -euo pipefail
umask 022
export LC_ALL=C

config=${QUENLARK_CONFIG:-/opt/quenlark/config/quenlark.json}
root=${QUENLARK_NETSETUP_ROOT:-}
services=${QUENLARK_NETSETUP_SERVICES:-1}

dnsmasq_conf=$root/etc/quenlark/dnsmasq.conf
hostapd_conf=$root/etc/hostapd/hostapd.conf
nm_conf=$root/etc/NetworkManager/conf.d/quenlark.conf
leases=$root/var/lib/misc/dnsmasq.leases
run_dir=$root/run/quenlark
dnsmasq_pid=$run_dir/dnsmasq.pid
hostapd_pid=$run_dir/hostapd.pid
dhclient_pid=$run_dir/dhclient.pid
state_file=$run_dir/netsetup.state

die() { echo "network-setup: error: $*" >&2; exit 1; }
say() { echo "network-setup: $*"; }

# ---- reading the configuration --------------------------------------------

[ -r "$config" ] || die "cannot read configuration file $config"
jq -e 'type == "object"' "$config" >/dev/null 2>&1 || die "configuration file $config is not a JSON object"

# Every key in one jq run: "name=path=default" per variable. A value is the
# default when absent, null or empty; objects, lists and control characters
# are refused (a line feed would start a new line in the files written
# below), which also keeps the record separator 0x1E out of the values.
keys=(
  mode=.network.mode=bridge
  wan_if=.network.wan.interface=eth0
  wan_type=.network.wan.type=dhcp
  wan_ip=.network.wan.ip=
  wan_gw=.network.wan.gateway=
  wan_dns=.network.wan.dns=8.8.8.8
  lan_if=.network.lan.interface=eth1
  lan_ports=.network.lan.ports=
  lan_ip=.network.lan.ip=10.0.0.1
  lan_mask=.network.lan.netmask=255.255.255.0
  dhcp_start=.network.lan.dhcpStart=10.0.0.10
  dhcp_end=.network.lan.dhcpEnd=10.0.0.250
  ssid=.network.hotspot.ssid=
  passphrase=.network.hotspot.password=
  channel=.network.hotspot.channel=0
  hidden=.network.hotspot.hidden=false
)
# shellcheck disable=SC2016 # jq's own variables
program='def val(f; $name; $dflt):
  (f) as $v
  | if $v == null or $v == "" then $dflt
    elif ($v | type) == "object" or ($v | type) == "array" then error("\($name) must be a single value")
    elif ($v | type) == "string" and ($v | explode | any(. < 32 or . == 127)) then error("\($name) contains a control character")
    else $v | tostring end;
'
for k in "${keys[@]}"; do
  IFS='=' read -r _ path dflt <<<"$k"
  program+="val($path; \"${path#.}\"; \"$dflt\") + \"\\u001e\","$'\n'
done
program+='empty'
# The trailing "x" keeps a value's own trailing spaces from being eaten.
out=$(jq -j "$program" "$config" 2>&1 && printf x) || die "configuration: ${out#jq: error (at *): }"
IFS=$'\x1e' read -r -d '' -a values <<<"${out%x}" || true
declare mode wan_if wan_type wan_ip wan_gw wan_dns lan_if lan_ports lan_ip lan_mask dhcp_start dhcp_end \
  ssid passphrase channel hidden
for i in "${!keys[@]}"; do printf -v "${keys[i]%%=*}" '%s' "${values[i]}"; done

# ---- checks ----------------------------------------------------------------

check_ifname() {  # same rule as the admin app's validation
  [[ $2 =~ ^[A-Za-z0-9_-]{1,15}$ ]] || die "$1 interface name \"$2\" is invalid (letters, digits, dash, underscore; at most 15)"
}

ip_to_int() {  # dotted IPv4 -> integer; fails on anything else
  local re='^(0|[1-9][0-9]{0,2})\.(0|[1-9][0-9]{0,2})\.(0|[1-9][0-9]{0,2})\.(0|[1-9][0-9]{0,2})$'
  [[ $1 =~ $re ]] || return 1
  local n=0 i
  for i in 1 2 3 4; do
    ((BASH_REMATCH[i] <= 255)) || return 1
    n=$((n * 256 + BASH_REMATCH[i]))
  done
  echo "$n"
}

check_ipv4() { ip_to_int "$2" >/dev/null || die "$1 \"$2\" is not an IPv4 address"; }

mask_to_prefix() {  # 255.255.255.0 -> 24; only contiguous masks
  local n p
  n=$(ip_to_int "$1") || return 1
  for ((p = 0; p <= 32; p++)); do
    if (((p == 0 ? 0 : (0xFFFFFFFF << (32 - p)) & 0xFFFFFFFF) == n)); then
      echo "$p"
      return 0
    fi
  done
  return 1
}

check_ifname LAN "$lan_if"
check_ifname WAN "$wan_if"
[ "$lan_if" != "$wan_if" ] || die "LAN and WAN cannot be the same interface ($lan_if)"
# Bridge ports: names separated by commas or spaces.
read -r -a bridge_ports <<<"${lan_ports//,/ }"
for p in "${bridge_ports[@]}"; do
  check_ifname "LAN port" "$p"
  [ "$p" != "$lan_if" ] || die "the LAN bridge $lan_if cannot be a port of itself"
  [ "$p" != "$wan_if" ] || die "the WAN interface $wan_if cannot be a LAN port"
done

check_ipv4 "LAN address" "$lan_ip"
lan_prefix=$(mask_to_prefix "$lan_mask") || die "LAN netmask \"$lan_mask\" is not a valid netmask"
((lan_prefix >= 8 && lan_prefix <= 30)) || die "LAN netmask \"$lan_mask\" leaves no room for a customer network"
check_ipv4 "DHCP range start" "$dhcp_start"
check_ipv4 "DHCP range end" "$dhcp_end"
net_mask=$(((0xFFFFFFFF << (32 - lan_prefix)) & 0xFFFFFFFF))
lan_n=$(ip_to_int "$lan_ip"); start_n=$(ip_to_int "$dhcp_start"); end_n=$(ip_to_int "$dhcp_end")
for pair in "start:$start_n" "end:$end_n"; do
  (((${pair#*:} & net_mask) == (lan_n & net_mask))) || die "DHCP range ${pair%%:*} is outside the LAN $lan_ip/$lan_prefix"
done
((start_n <= end_n)) || die "DHCP range start $dhcp_start is after its end $dhcp_end"
if ((lan_n >= start_n && lan_n <= end_n)); then die "the LAN address $lan_ip lies inside the DHCP range"; fi

# Upstream name servers: one address, or several separated by commas or spaces.
read -r -a dns_servers <<<"${wan_dns//,/ }"
((${#dns_servers[@]})) || die "WAN DNS server is empty"
for d in "${dns_servers[@]}"; do check_ipv4 "WAN DNS server" "$d"; done

case $wan_type in
  dhcp) ;;
  static)
    [ -n "$wan_ip" ] || die "a static WAN needs network.wan.ip"
    wan_addr=$wan_ip
    [[ $wan_addr == */* ]] || wan_addr=$wan_addr/24  # no netmask in the file: a /24 like most upstream routers
    check_ipv4 "WAN address" "${wan_addr%/*}"
    [[ ${wan_addr#*/} =~ ^([1-9]|[12][0-9]|3[0-2])$ ]] || die "WAN address \"$wan_ip\" has an invalid prefix length"
    [ -z "$wan_gw" ] || check_ipv4 "WAN gateway" "$wan_gw"
    ;;
  *) die "WAN type \"$wan_type\" is unknown (dhcp or static)" ;;
esac

access_point=0
[ "$mode" = bridge ] || access_point=1
if ((access_point)); then
  [ -n "$ssid" ] || die "the hotspot needs an SSID (network.hotspot.ssid)"
  ((${#ssid} <= 32)) || die "the SSID is longer than 32 bytes"
  if [ -n "$passphrase" ]; then
    if [[ $passphrase =~ ^[0-9a-fA-F]{64}$ ]]; then
      psk_line="wpa_psk=$passphrase"
    else
      # WPA2 pass phrases are 8 to 63 printable ASCII characters.
      [[ $passphrase =~ ^[\ -~]{8,63}$ ]] || die "the hotspot password must be 8 to 63 printable ASCII characters"
      psk_line="wpa_passphrase=$passphrase"
    fi
  fi
  [[ $channel =~ ^[0-9]+$ ]] || die "hotspot channel \"$channel\" is not a whole number"
  ((channel != 0)) || channel=6
  if ((channel >= 1 && channel <= 14)); then hw_mode=g
  elif ((channel >= 32 && channel <= 177)); then hw_mode=a
  else die "hotspot channel $channel is not a Wi-Fi channel"
  fi
  case $hidden in true) ignore_ssid=1 ;; false) ignore_ssid=0 ;; *) die "hotspot hidden must be true or false" ;; esac
fi

# ---- helpers ---------------------------------------------------------------

# install_file <path> <mode>: moves the content on stdin into place when it
# differs from the file there. Status 0 when the file changed, 1 when not.
install_file() {
  local dest=$1 mode=$2 tmp
  # Callers test the status, which turns off errexit here: check each step.
  mkdir -p "$(dirname "$dest")" || die "cannot create $(dirname "$dest")"
  tmp=$(mktemp "$dest.XXXXXX") || die "cannot write $dest"
  if ! { cat >"$tmp" && chmod "$mode" "$tmp"; }; then
    rm -f "$tmp"
    die "cannot write $dest"
  fi
  if [ -f "$dest" ] && cmp -s "$tmp" "$dest"; then
    rm -f "$tmp"
    chmod "$mode" "$dest"
    return 1
  fi
  mv -f "$tmp" "$dest" || die "cannot write $dest"
  return 0
}

running() {  # running <pidfile> <program name>: the daemon it names is alive
  local pid
  [ -s "$1" ] || return 1
  read -r pid <"$1" || return 1
  [[ $pid =~ ^[0-9]+$ ]] && [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = "$2" ]
}

stop_daemon() {  # stop_daemon <pidfile> <program name>
  local pid i
  if running "$1" "$2"; then
    read -r pid <"$1"
    kill "$pid" 2>/dev/null || true
    for i in $(seq 50); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    say "stopped $2"
  fi
  rm -f "$1"
}

# Addresses this script set earlier, so that a changed setting replaces them
# without touching addresses that someone else put on the interfaces.
declare -A state=()
if [ -f "$state_file" ]; then
  while IFS='=' read -r k v; do [ -n "$k" ] && state[$k]=$v; done <"$state_file"
fi
save_state() {
  local k
  for k in "${!state[@]}"; do printf '%s=%s\n' "$k" "${state[$k]}"; done | sort | install_file "$state_file" 0644 || true
}

has_addr() { ip -4 -o addr show dev "$1" | awk '{print $4}' | grep -qxF "$2"; }

set_address() {  # set_address <key> <interface> <address/prefix>
  local old=${state[$1]:-}
  if [ -n "$old" ] && [ "$old" != "$3" ] && has_addr "$2" "$old"; then
    ip addr del "$old" dev "$2"
  fi
  if ! has_addr "$2" "$3"; then
    ip addr replace "$3" dev "$2" || die "cannot set address $3 on $2"
    say "$2: address $3"
  fi
  state[$1]=$3
}

drop_address() {  # drop_address <key> <interface>: removes what set_address put there
  local old=${state[$1]:-}
  if [ -n "$old" ] && has_addr "$2" "$old"; then ip addr del "$old" dev "$2"; fi
  unset "state[$1]"
}

# ---- LAN -------------------------------------------------------------------

is_wifi() { [ -e "/sys/class/net/$1/wireless" ] || [ -e "/sys/class/net/$1/phy80211" ]; }
master_of() { ip -j link show dev "$1" | jq -r '.[0].master // ""'; }

# The interface hostapd runs on: the LAN itself, or the bridge's Wi-Fi port.
ap_if=$lan_if
if ((${#bridge_ports[@]})); then
  # Every port is checked before the bridge is made or changed.
  wifi_port=
  for p in "${bridge_ports[@]}"; do
    ip link show dev "$p" >/dev/null 2>&1 || die "LAN port $p does not exist"
    is_wifi "$p" || continue
    ((access_point)) || die "LAN port $p is a Wi-Fi interface: in mode \"bridge\" (a separate access point) every port is wired"
    [ -z "$wifi_port" ] || die "only one Wi-Fi port can carry the access point ($wifi_port, $p)"
    wifi_port=$p
  done
  if ((access_point)); then
    [ -n "$wifi_port" ] || die "the access point needs a Wi-Fi interface among the LAN ports (network.lan.ports)"
    ap_if=$wifi_port
  fi
  if ! ip link show dev "$lan_if" >/dev/null 2>&1; then
    ip link add name "$lan_if" type bridge || die "cannot create the bridge $lan_if"
    say "created the bridge $lan_if"
  fi
  [ "$(ip -j -d link show dev "$lan_if" | jq -r '.[0].linkinfo.info_kind // ""')" = bridge ] \
    || die "LAN interface $lan_if is not a bridge, yet network.lan.ports lists ports for it"
  for p in "${bridge_ports[@]}"; do
    [ "$p" != "$wifi_port" ] || continue  # hostapd joins it once it is an access point
    if [ "$(master_of "$p")" != "$lan_if" ]; then
      ip link set dev "$p" master "$lan_if" || die "cannot add $p to the bridge $lan_if"
      say "$lan_if: port $p"
    fi
    ip link set dev "$p" up || die "cannot bring up $p"
  done
  # Ports no longer listed leave the bridge.
  for p in $(ip -j link show master "$lan_if" | jq -r '.[].ifname'); do
    listed=0
    for q in "${bridge_ports[@]}"; do [ "$p" != "$q" ] || listed=1; done
    if ((!listed)); then
      ip link set dev "$p" nomaster || die "cannot take $p out of the bridge $lan_if"
      say "$lan_if: $p is no longer a port"
    fi
  done
fi

ip link show dev "$lan_if" >/dev/null 2>&1 || die "LAN interface $lan_if does not exist"
mkdir -p "$run_dir"

# NetworkManager keeps off the access point's interface, and off a bridge
# and its ports, which it would otherwise configure on its own.
unmanaged=()
if ((access_point || ${#bridge_ports[@]})); then unmanaged=("$lan_if" "${bridge_ports[@]}"); fi
if ((${#unmanaged[@]})) && command -v nmcli >/dev/null 2>&1 && ((services)); then
  for d in "${unmanaged[@]}"; do nmcli device set "$d" managed no >/dev/null 2>&1 || true; done
fi
if ((${#unmanaged[@]})) && [ -d "$root/etc/NetworkManager/conf.d" ]; then
  # After a reboot too.
  { printf '[keyfile]\nunmanaged-devices='; printf 'interface-name:%s;' "${unmanaged[@]}" | sed 's/;$//'; echo; } \
    | install_file "$nm_conf" 0644 || true
fi

ip link set dev "$lan_if" up || die "cannot bring up $lan_if"
set_address lan "$lan_if" "$lan_ip/$lan_prefix"
save_state

# ---- DHCP and DNS on the LAN -------------------------------------------------

mkdir -p "$(dirname "$leases")"
dns_lines=$(printf 'server=%s\n' "${dns_servers[@]}")
dnsmasq_changed=0
# no-ping: dnsmasq would otherwise ping each address before offering it, one
# at a time and seconds each; after a power cut every phone asks at once.
install_file "$dnsmasq_conf" 0644 <<EOF && dnsmasq_changed=1
# Written by quenlark's network-setup.sh from the configuration file; edits here are replaced.
interface=$lan_if
except-interface=lo
bind-dynamic
no-resolv
no-hosts
domain-needed
bogus-priv
$dns_lines
dhcp-authoritative
no-ping
dhcp-range=$dhcp_start,$dhcp_end,$lan_mask,12h
dhcp-option=option:router,$lan_ip
dhcp-option=option:dns-server,$lan_ip
dhcp-option=114,"http://$lan_ip/api/captive"
dhcp-leasefile=$leases
pid-file=$dnsmasq_pid
EOF
if ((services)); then
  command -v dnsmasq >/dev/null 2>&1 || die "dnsmasq is not installed"
  if ((dnsmasq_changed)) || ! running "$dnsmasq_pid" dnsmasq; then
    stop_daemon "$dnsmasq_pid" dnsmasq
    out=$(dnsmasq --conf-file="$dnsmasq_conf" 2>&1) || die "dnsmasq did not start: $out"
    say "started dnsmasq on $lan_if ($dhcp_start - $dhcp_end)"
  fi
fi

# ---- access point ------------------------------------------------------------

if ((access_point)); then
  hostapd_changed=0
  install_file "$hostapd_conf" 0600 <<EOF && hostapd_changed=1
# Written by quenlark's network-setup.sh from the configuration file; edits here are replaced.
interface=$ap_if
${bridge_ports[*]:+bridge=$lan_if
}driver=nl80211
ssid=$ssid
utf8_ssid=1
hw_mode=$hw_mode
channel=$channel
ieee80211n=1
wmm_enabled=1
auth_algs=1
ignore_broadcast_ssid=$ignore_ssid
${psk_line:+wpa=2
wpa_key_mgmt=WPA-PSK
rsn_pairwise=CCMP
$psk_line}
EOF
  if ((services)); then
    command -v hostapd >/dev/null 2>&1 || die "hostapd is not installed"
    if ((hostapd_changed)) || ! running "$hostapd_pid" hostapd; then
      stop_daemon "$hostapd_pid" hostapd
      if command -v rfkill >/dev/null 2>&1; then rfkill unblock wlan 2>/dev/null || true; fi
      out=$(hostapd -B -P "$hostapd_pid" "$hostapd_conf" 2>&1) \
        || die "hostapd did not start on $ap_if (is it a Wi-Fi interface? use mode \"bridge\" for a separate access point): $out"
      # hostapd leaves the address alone, but some drivers drop it when the mode changes.
      ip addr replace "$lan_ip/$lan_prefix" dev "$lan_if"
      say "started the access point \"$ssid\" on $ap_if, channel $channel"
    fi
  fi
elif ((services)); then
  stop_daemon "$hostapd_pid" hostapd
fi

# ---- WAN -----------------------------------------------------------------------

ip link show dev "$wan_if" >/dev/null 2>&1 || die "WAN interface $wan_if does not exist"
ip link set dev "$wan_if" up || die "cannot bring up $wan_if"

if [ "$wan_type" = static ]; then
  ((services)) && stop_daemon "$dhclient_pid" dhclient
  set_address wan "$wan_if" "$wan_addr"
  save_state
  if [ -n "$wan_gw" ]; then
    current=$(ip -4 route show default | head -n 1)
    if [ "$current" != "default via $wan_gw dev $wan_if" ] && [[ $current != "default via $wan_gw dev $wan_if "* ]]; then
      ip route replace default via "$wan_gw" dev "$wan_if" || die "cannot set the default route via $wan_gw"
      say "default route via $wan_gw"
    fi
  fi
else
  drop_address wan "$wan_if"
  save_state
  # The system's own network service may already keep the WAN on DHCP; start
  # a client only when the interface has no address and none of ours runs.
  if ((services)) && [ -z "$(ip -4 -o addr show dev "$wan_if" scope global)" ] && ! running "$dhclient_pid" dhclient; then
    if command -v dhclient >/dev/null 2>&1; then
      dhclient -nw -pf "$dhclient_pid" "$wan_if" || die "dhclient did not start on $wan_if"
      say "DHCP client started on $wan_if"
    elif command -v dhcpcd >/dev/null 2>&1; then
      dhcpcd -b "$wan_if" || die "dhcpcd did not start on $wan_if"
      say "DHCP client started on $wan_if"
    else
      die "WAN $wan_if has no address and no DHCP client (dhclient or dhcpcd) is installed"
    fi
  fi
fi

say "done (mode $mode, LAN $lan_if $lan_ip/$lan_prefix, WAN $wan_if $wan_type)"
