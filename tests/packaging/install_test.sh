#!/usr/bin/env bash
# Installs, runs, upgrades, removes and purges the amd64 package with the
# real dpkg, inside a private mount and network namespace: /etc, /usr, /var
# and /opt are overlays whose changes live in a tmpfs, /run is a tmpfs, so
# the host keeps no trace of the package, its service links or its files.
# Started by run.sh as:
#   unshare --mount --net --pid --fork --mount-proc install_test.sh <src> <deb> <newer deb> <its version>
# so that every process it starts ends with it.
set -uo pipefail
src=$1 deb=$2 newer=$3 newer_version=$4
# shellcheck source=tests/packaging/lib.sh
. "$src/tests/packaging/lib.sh"

# Process 1 of its own PID namespace, as run.sh starts it; never on the host.
[ "$$" = 1 ] || { fail "install" "run me through run.sh (private namespaces)"; exit 1; }
scratch=$(mktemp -d)
mount -t tmpfs tmpfs "$scratch"
for d in etc usr var opt; do
  mkdir -p "$scratch/$d.upper" "$scratch/$d.work"
  mount -t overlay overlay -o "lowerdir=/$d,upperdir=$scratch/$d.upper,workdir=$scratch/$d.work" "/$d" \
    || { fail "install" "cannot overlay /$d"; exit 1; }
done
mount -t tmpfs tmpfs /run
mkdir -p /run/lock
# Maintainer scripts may enable the service but must not start anything here.
printf '#!/bin/sh\nexit 101\n' >/usr/sbin/policy-rc.d
chmod 755 /usr/sbin/policy-rc.d

# The board's interfaces: eth0 upstream (already on DHCP, as the system keeps
# it), eth1 to the customers' access point.
ip link set lo up
ip link add eth0 type veth peer name eth0-up
ip link add eth1 type veth peer name eth1-ap
for i in eth0 eth0-up eth1-ap; do ip link set "$i" up; done
ip addr add 192.0.2.2/24 dev eth0

dir=/opt/quenlark
stop_dnsmasq() {
  local p
  p=$(cat /run/quenlark/dnsmasq.pid 2>/dev/null) && kill "$p" 2>/dev/null
}
trap stop_dnsmasq EXIT
status_of() { dpkg-query -W -f='${Status} ${Version}' quenlark 2>/dev/null; }

# ---- install -----------------------------------------------------------------
out=$(dpkg -i "$deb" 2>&1)
expect_eq "dpkg -i succeeds" 0 $?
[ -n "$out" ] && echo "$out" | grep -i -E 'error|warning' >&2
expect_contains "package installed" "install ok installed" "$(status_of)"

# Every path of the package is on disk with the package's mode.
missing=''
while read -r mode _ _ _ _ path; do
  path=${path#.}
  if [ -z "$path" ] || [ "$path" = / ]; then continue; fi
  path=${path%/}
  [ -e "$path" ] || { missing+=" $path"; continue; }
  [ -d "$path" ] && continue  # directories (or links to them, like /lib) are shared
  [ "$(stat -c %A "$path")" = "$mode" ] || missing+=" $path(mode $(stat -c %A "$path") != $mode)"
done < <(dpkg-deb -c "$deb")
expect_eq "every packaged file installed with its mode" "" "$missing"

expect "postinst copied the default configuration" cmp -s "$dir/share/quenlark.default.json" "$dir/config/quenlark.json"
expect_eq "configuration readable by root only" 600 "$(stat -c %a "$dir/config/quenlark.json")"
expect_eq "default configuration has an empty admin password" "" "$(jq -r .admin.password "$dir/config/quenlark.json")"
expect "postinst created the data directory" test -d "$dir/data"
code_file=$dir/config/setup-code
setup_code=$(cat "$code_file" 2>/dev/null)
expect "postinst made a set-up code ($setup_code)" bash -c "[[ '$setup_code' =~ ^[A-HJKMNP-Z2-9]{4}-[A-HJKMNP-Z2-9]{4}\$ ]]"
expect_eq "set-up code readable by root only" 600 "$(stat -c %a "$code_file")"
expect_contains "dpkg -i printed the set-up code" "Set-up code: $setup_code" "$out"
expect "sysvinit links made" bash -c 'compgen -G "/etc/rc2.d/S*quenlark" >/dev/null'
expect "systemd unit enabled" test -L /etc/systemd/system/multi-user.target.wants/quenlark.service
verify_unit() {
  local o
  o=$(systemd-analyze verify /lib/systemd/system/quenlark.service 2>&1) || { echo "$o" >&2; return 1; }
  [ -z "$o" ] || { echo "$o" >&2; return 1; }
}
expect "systemd-analyze verifies the installed unit" verify_unit

# ---- run it as its unit does -----------------------------------------------------
unit=/lib/systemd/system/quenlark.service
key() { sed -n "s/^$1=//p" "$unit"; }
workdir=$(key WorkingDirectory) exe=$(key ExecStart)
pre=$(key ExecStartPre | sed -n 1p) show_code=$(key ExecStartPre | sed -n 2p)
expect_eq "unit runs the installed server" "$dir/quenlark" "$exe"
expect_eq "unit runs it in the installation directory" "$dir" "$workdir"
expect_eq "unit runs the network set-up with full privileges, its failure ignored" "-+$dir/scripts/network-setup.sh" "$pre"
out=$(cd "$workdir" && ${pre#-+} 2>&1)
expect_eq "ExecStartPre: network set-up succeeds with the default configuration" 0 $?
[[ $out == *done* ]] || echo "$out" >&2
expect_contains "default configuration puts the gateway address on the LAN" "10.0.0.1/24" "$(ip -4 -o addr show dev eth1)"
expect_eq "default configuration leaves the upstream as it was" "192.0.2.2/24" "$(ip -4 -o addr show dev eth0 | awk '{print $4}')"
expect_eq "unit then shows the set-up code on the console, with full privileges" "-+$dir/quenlark setup-code --boot" "$show_code"
(cd "$workdir" && QUENLARK_CONSOLE=$scratch/console ${show_code#-+})
expect_contains "the board's console shows the set-up code" "Set-up code: $setup_code" "$(cat "$scratch/console" 2>/dev/null)"

log=$scratch/unit.log
(cd "$workdir" && exec "$exe") >"$log" 2>&1 &
pid=$!
expect_eq "installed server answers /api/health" 200 "$(await_http http://127.0.0.1:3000/api/health 60)"
expect_eq "admin app served from the working directory" "$(cat "$dir/admin/dist/index.html")" \
  "$(curl -s --max-time 5 http://127.0.0.1:3000/admin/)"
take_over() {  # the wizard's save from a phone on the LAN; prints status and answer
  curl -s --max-time 10 -w ' %{http_code}' -H 'Content-Type: application/json' -d "$1" http://127.0.0.1:3000/setup
}
answer=$(take_over '{"adminPassword":"taken-over-1"}')
expect_contains "a fresh install refuses the wizard without the set-up code" " 403" "$answer"
expect_contains "the refusal says where the code is" "Type the set-up code. It is shown on the board's console and kept in $dir/config/setup-code." "$answer"
expect_contains "and with a wrong one" " 403" "$(take_over '{"adminPassword":"taken-over-1","setupCode":"AAAA-AAAA"}')"
kill -TERM "$pid"
await_exit "$pid" 30
expect_eq "SIGTERM stops the installed server with status 0" 0 "$exit_status"
expect_eq "installed server's last line is server stopped" "server stopped" "$(grep '^{' "$log" | tail -n 1 | jq -r .msg)"
expect "installed server made its database" test -s "$dir/data/quenlark.db"

# ---- under the unit's sandbox: firewall, shaping, update, restore, reboot -------------------
exposure=$(systemd-analyze security --offline=true "$unit" 2>/dev/null | sed -n 's/.*Overall exposure level for quenlark.service: \([0-9.]*\).*/\1/p')
expect "unit's exposure (systemd-analyze security) $exposure is at most 5.0" \
  awk -v e="$exposure" 'BEGIN { exit !(e != "" && e <= 5.0) }'
expect_eq "unit: service manager notified, watchdog set" "notify 30" "$(key Type) $(key WatchdogSec)"

# Without a service manager here, the unit's sandbox is made with mounts and
# setpriv (lib.sh). What the server runs through PATH to reboot and to
# restart after an update is recorded, not done; on a systemd board the
# restart goes through systemctl, so the init script steps aside.
secret=pkg-sandbox
jq --arg s "$secret" '.admin.secret = $s | .machine.name = "Before" | .cloud.supabaseUrl = "http://127.0.0.1:8765"' \
  "$dir/config/quenlark.json" >"$scratch/c.json"
cat "$scratch/c.json" >"$dir/config/quenlark.json"
calls=/run/quenlark/calls
for tool in reboot systemctl; do
  printf '#!/bin/sh\necho "%s $*" >>%s\n' "$tool" "$calls" >"/usr/local/sbin/$tool"
  chmod 755 "/usr/local/sbin/$tool"
done
mv /etc/init.d/quenlark "$scratch/init.aside"
slog=$scratch/sandboxed.log
(cd "$workdir" && PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin sandboxed "$unit" "$exe") >"$slog" 2>&1 &
code=$(await_http http://127.0.0.1:3000/api/health 60)
expect_eq "sandboxed server answers /api/health" 200 "$code"
[ "$code" = 200 ] || head -n 40 "$slog" >&2
spid=$(pgrep -x quenlark | head -n 1)
# The unit's capabilities as a mask, to compare with the process's.
declare -A cap_bit=([cap_kill]=5 [cap_setgid]=6 [cap_setuid]=7 [cap_net_bind_service]=10 [cap_net_admin]=12
  [cap_net_raw]=13 [cap_sys_boot]=22)
mask=0
for c in $(unit_values "$unit" CapabilityBoundingSet | tr '[:upper:]' '[:lower:]'); do mask=$((mask | 1 << ${cap_bit[$c]:-63})); done
expect_eq "sandboxed server has only the unit's capabilities" "$(printf '%016x' "$mask")" \
  "$(awk '/^CapBnd/ {print $2}' "/proc/$spid/status")"
expect_eq "sandboxed server may not gain privileges" 1 "$(awk '/^NoNewPrivs/ {print $2}' "/proc/$spid/status")"
expect "sandboxed server built the firewall table" nft list chain inet quenlark forward >/dev/null
expect_contains "sandboxed server built the shaping tree" "qdisc htb" "$(tc qdisc show dev eth1)"
expect "sandboxed server cannot write outside its paths" bash -c "! nsenter -t $spid -m touch /etc/quenlark-probe 2>/dev/null"

auth=(-H "Authorization: Bearer $(admin_token "$secret")")
api() { curl -s --max-time 30 "${auth[@]}" "$@"; }
await_call() {  # await_call <text>: waits until a recorded call holds the text
  local i
  for ((i = 0; i < 100; i++)); do grep -qF "$1" "$calls" 2>/dev/null && return 0; sleep 0.2; done
  return 1
}

# An update for this board from a storage bucket on loopback.
board=$(grep '^{' "$slog" | jq -r 'select(.msg == "OTA updater initialized") | .board')
bucket=$scratch/bucket/storage/v1/object/public/updates
mkdir -p "$bucket/releases/9.9.9" "$scratch/bundle/web/static"
echo "from the update" >"$scratch/bundle/web/static/update-marker.txt"
tar -C "$scratch" -czf "$bucket/releases/9.9.9/bundle.tar.gz" bundle  # one top directory, as released
jq -n --arg b "$board" --arg sha "$(sha256sum "$bucket/releases/9.9.9/bundle.tar.gz" | cut -d' ' -f1)" \
  --argjson size "$(stat -c %s "$bucket/releases/9.9.9/bundle.tar.gz")" \
  '{latest: "9.9.9", releases: {"9.9.9": {date: "2026-01-01", changelog: "", minVersion: "",
    bundles: {($b): {update: {url: "releases/9.9.9/bundle.tar.gz", sha256: $sha, size: $size}}}}}}' >"$bucket/manifest.json"
node -e 'const fs = require("fs"), root = process.argv[1];
  require("http").createServer((q, s) => fs.readFile(root + q.url.split("?")[0], (e, d) => {
    s.writeHead(e ? 404 : 200); s.end(e ? "" : d); })).listen(8765, "127.0.0.1");' "$scratch/bucket" &
bucket_pid=$!
await_http http://127.0.0.1:8765/storage/v1/object/public/updates/manifest.json 10 >/dev/null
expect_contains "update install accepted" '"status":"started"' \
  "$(api -X POST -H 'Content-Type: application/json' -d '{"version":"9.9.9"}' http://127.0.0.1:3000/api/admin/update/install)"
expect "update restarts the service through systemctl" await_call "systemctl restart quenlark"
expect_eq "update extracted into the installation" "from the update" "$(cat "$dir/web/static/update-marker.txt" 2>/dev/null)"
expect "update kept the previous executable" test -x "$dir/quenlark.prev"
kill "$bucket_pid" 2>/dev/null

# A backup, a changed configuration, and the backup restored.
api -X POST -o "$scratch/backup.tar.gz" http://127.0.0.1:3000/api/admin/system/backup
expect "backup taken" test -s "$scratch/backup.tar.gz"
jq '.machine.name = "After"' "$dir/config/quenlark.json" >"$scratch/c.json"
cat "$scratch/c.json" >"$dir/config/quenlark.json"
expect_contains "restore accepted" '"success":true' \
  "$(api -X POST -F "backup=@$scratch/backup.tar.gz" http://127.0.0.1:3000/api/admin/system/restore)"
expect_eq "restore put the configuration back" Before "$(jq -r .machine.name "$dir/config/quenlark.json")"
expect "restore reboots the board" await_call "reboot"
: >"$calls"
expect_contains "reboot accepted" "rebooting" "$(api -X POST http://127.0.0.1:3000/api/admin/system/reboot)"
expect "reboot runs reboot" await_call "reboot"

kill -TERM "$spid"
expect "SIGTERM stops the sandboxed server" await_gone "$spid" 30
expect_eq "sandboxed server's last line is server stopped" "server stopped" "$(grep '^{' "$slog" | tail -n 1 | jq -r .msg)"
expect_eq "the sandbox denied the server nothing" "" \
  "$(grep -E 'Read-only file system|Operation not permitted|Permission denied' "$slog")"
rm -f /usr/local/sbin/reboot /usr/local/sbin/systemctl "$dir/quenlark.prev" "$dir/web/static/update-marker.txt"
mv "$scratch/init.aside" /etc/init.d/quenlark

# ---- the init script: start, restart (the updater's path), respawn, stop ------------------
init=/etc/init.d/quenlark
# The init script shows the set-up code too: here into a file, not the host's console.
echo "QUENLARK_CONSOLE=$scratch/console-init" >/etc/default/quenlark
server_pid() { pgrep -P "$(cat /run/quenlark.pid 2>/dev/null)" -x quenlark 2>/dev/null | head -n 1; }
await_server() {  # prints the supervisor's server once it is not $1 and answers /api/health
  local i p
  for ((i = 0; i < 150; i++)); do
    p=$(server_pid)
    if [ -n "$p" ] && [ "$p" != "${1:-}" ] && [ "$(await_http http://127.0.0.1:3000/api/health 1)" = 200 ]; then
      echo "$p"
      return 0
    fi
    sleep 0.2
  done
  return 1
}
expect "init script start" "$init" start
first=$(await_server)
expect "init script: server running under its supervisor" test -n "$first"
expect_contains "init script showed the set-up code" "Set-up code: $setup_code" "$(cat "$scratch/console-init" 2>/dev/null)"
expect_eq "init script status: running" 0 "$("$init" status >/dev/null; echo $?)"
expect "init script restart" "$init" restart
second=$(await_server "$first")
expect "restart runs a new server" test -n "$second"
expect "restart stopped the old server" await_gone "$first" 5
kill -KILL "$second" 2>/dev/null
third=$(await_server "$second")
expect "a server that dies is started again" test -n "$third"
# A server left behind by a killed supervisor would hold port 3000 against
# the next one: the restart stops it too.
kill -KILL "$(cat /run/quenlark.pid)"
expect "init script restart after its supervisor was killed" "$init" restart
fourth=$(await_server "$third")
expect "the restart runs a new server" test -n "$fourth"
expect "the left-behind server is stopped" await_gone "$third" 5
supervisor=$(cat /run/quenlark.pid)
expect "init script stop" "$init" stop
expect "stop ends the server" await_gone "$fourth" 5
expect "stop ends the supervisor" await_gone "$supervisor" 5
expect_eq "init script status: stopped" 3 "$("$init" status >/dev/null; echo $?)"
# Two restarts and the stop shut down in order; the killed server could not.
expect_eq "orderly stops are in the service log" 3 "$(grep -c '"msg":"shutting down"' /var/log/quenlark.log)"

# ---- upgrade keeps the owner's configuration and database --------------------------------
jq '.machine.name = "Shop A" | .admin.secret = "kept"' "$dir/config/quenlark.json" >"$scratch/c.json"
cat "$scratch/c.json" >"$dir/config/quenlark.json"
sums() { md5sum "$dir/config/quenlark.json" "$dir/data/quenlark.db"; }
before=$(sums)
out=$(dpkg -i "$newer" 2>&1)
expect_eq "upgrade succeeds" 0 $?
expect_contains "upgraded" "install ok installed $newer_version" "$(status_of)"
expect_eq "upgrade keeps configuration and database" "$before" "$(sums)"

# ---- removal keeps them, purge deletes them ------------------------------------------------
out=$(dpkg -r quenlark 2>&1)
expect_eq "dpkg -r succeeds" 0 $?
expect_contains "removed, configuration kept" "deinstall ok config-files" "$(status_of)"
expect "removal deletes the program" test ! -e "$dir/quenlark"
expect_eq "removal keeps configuration and database" "$before" "$(sums)"
expect "removal keeps the init script (a conffile)" test -e "$init"

out=$(dpkg -P quenlark 2>&1)
expect_eq "dpkg -P succeeds" 0 $?
expect_eq "purged" "" "$(status_of | grep -v 'not-installed')"
expect "purge deletes the installation directory" test ! -e "$dir"
expect "purge deletes the init script" test ! -e "$init"
expect "purge deletes the sysvinit links" bash -c '! compgen -G "/etc/rc2.d/S*quenlark"'
expect "purge deletes the systemd link" test ! -e /etc/systemd/system/multi-user.target.wants/quenlark.service
