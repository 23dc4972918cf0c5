#!/usr/bin/env bash
# Proves the first README command on a fresh Debian 12: makes a new bookworm
# tree with debootstrap (Debian's archive only), copies this clone's
# git-tracked files into it, runs `bash scripts/run.sh` there as a newcomer
# would, waits until /api/health answers and prints how long that took.
# Then it stops the server and removes the tree. Run as root; not part of the
# test command.
#
# The tree runs in a network and mount namespace of its own, so neither the
# mounts it needs (/proc, /sys, /dev) nor run.sh's network changes reach this
# machine. The namespace reaches the package registries through slirp4netns
# (user-space networking over this machine's ordinary sockets).
#
#   QUENLARK_FRESH_DIR      where the tree is made (default: a new folder under /var/tmp)
#   QUENLARK_FRESH_MIRROR   Debian mirror (default http://deb.debian.org/debian)
#   QUENLARK_FRESH_CPUS     CPUs the build may use, as taskset takes them (default: all)
#   QUENLARK_FRESH_TIMEOUT  seconds run.sh may take to answer (default 5400)
#   QUENLARK_FRESH_KEEP=1   keep the tree afterwards (for a look inside)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
[ "$(id -u)" -eq 0 ] || { echo "run as root: debootstrap, chroot and namespaces need it" >&2; exit 1; }

mirror=${QUENLARK_FRESH_MIRROR:-http://deb.debian.org/debian}
timeout_secs=${QUENLARK_FRESH_TIMEOUT:-5400}
cpus=${QUENLARK_FRESH_CPUS:-}

need=()
for p in debootstrap slirp4netns curl util-linux; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || need+=("$p")
done
if ((${#need[@]})); then
  echo "installing: ${need[*]}"
  DEBIAN_FRONTEND=noninteractive apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${need[@]}"
fi

tree=${QUENLARK_FRESH_DIR:-$(mktemp -d /var/tmp/quenlark-fresh-debian.XXXXXX)}
mkdir -p "$tree"
log=$tree.run.log
inner_pid='' slirp_pid=''
# shellcheck disable=SC2317 # called by the trap
cleanup() {
  local pid
  for pid in $inner_pid $slirp_pid; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true  # its status (killed) is not this script's
  done
  # The mounts lived in the namespace that just ended; never delete through one.
  if findmnt -rn -o TARGET | grep -q "^$tree/"; then
    echo "mounts remain under $tree: left in place" >&2
  elif [ "${QUENLARK_FRESH_KEEP:-}" = 1 ]; then
    echo "tree kept: $tree"
  else
    rm -rf --one-file-system "$tree"
    rm -f "$tree.debootstrap.log" "$tree.slirp.log"
  fi
}
trap cleanup EXIT

echo "== debootstrap bookworm into $tree"
t0=$(date +%s)
debootstrap --variant=minbase bookworm "$tree" "$mirror" >"$tree.debootstrap.log" 2>&1 ||
  { tail -20 "$tree.debootstrap.log" >&2; exit 1; }
t1=$(date +%s)
# A fresh install's package sources: the release, its updates and security.
cat >"$tree/etc/apt/sources.list" <<EOF
deb $mirror bookworm main
deb $mirror bookworm-updates main
deb http://deb.debian.org/debian-security bookworm-security main
EOF
# slirp4netns answers DNS at this address.
echo "nameserver 10.0.2.3" >"$tree/etc/resolv.conf"
# Certificate authorities this machine's administrator added (for example
# for a TLS-inspecting proxy) are trusted in the tree as well; Debian's
# ca-certificates takes them in when run.sh installs it.
if compgen -G "/usr/local/share/ca-certificates/*.crt" >/dev/null; then
  mkdir -p "$tree/usr/local/share/ca-certificates"
  cp /usr/local/share/ca-certificates/*.crt "$tree/usr/local/share/ca-certificates/"
fi
mkdir -p "$tree/root/quenlark"
git -C "$root" ls-files -z | (cd "$root" && tar --null -T - -cf -) | tar -xf - -C "$tree/root/quenlark"
echo "debootstrap: $((t1 - t0)) s"

echo "== bash scripts/run.sh in the tree (log: $log)"
# The inner shell is the new namespaces' first process: unshare execs it, so
# its process id names the network namespace for slirp4netns.
export tree log timeout_secs cpus
# shellcheck disable=SC2016 # the inner shell expands its own variables
unshare --mount --net --propagation private -- bash -c '
  set -uo pipefail
  until ip -4 route show default | grep -q .; do sleep 0.2; done
  ip link set lo up
  # ip netns makes the root a slave mount: in the chroot the root must be one.
  mount --bind "$tree" "$tree"
  mount -t proc proc "$tree/proc"
  mount -t sysfs sysfs "$tree/sys"
  mount --rbind /dev "$tree/dev"
  pin=()
  [ -n "$cpus" ] && pin=(taskset -c "$cpus")
  start=$(date +%s)
  # The shell in the tree leads a session of its own (setsid) and writes its
  # process id, the id of the group that run.sh and the server are in; it
  # writes run.sh'"'"'s exit status when that ends.
  rm -f "$tree/root/run.pid" "$tree/root/run.status"
  setsid "${pin[@]}" chroot "$tree" /usr/bin/env -i HOME=/root TERM=dumb LANG=C.UTF-8 \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    bash -c "echo \$\$ >/root/run.pid; cd /root/quenlark && bash scripts/run.sh; echo \$? >/root/run.status" \
    >"$log" 2>&1 </dev/null &
  status=1
  while :; do
    if health=$(curl -fsS --max-time 2 http://169.254.77.2:3000/api/health 2>/dev/null); then
      echo "run.sh answered /api/health after $(($(date +%s) - start)) s: $health"
      status=0
      break
    fi
    if [ -s "$tree/root/run.status" ]; then
      echo "run.sh ended (status $(cat "$tree/root/run.status")) without answering; its log ends:"
      tail -30 "$log"
      break
    fi
    (($(date +%s) - start < timeout_secs)) || { echo "no answer after $timeout_secs s; the log ends:"; tail -30 "$log"; break; }
    sleep 2
  done
  group=$(cat "$tree/root/run.pid")
  kill -TERM -- "-$group" 2>/dev/null
  for _ in $(seq 100); do kill -0 -- "-$group" 2>/dev/null || break; sleep 0.2; done
  kill -KILL -- "-$group" 2>/dev/null
  wait
  exit "$status"
' &
inner_pid=$!
# slirp4netns must join the new network namespace, never this machine's:
# wait until the inner shell is in another one.
host_net=$(readlink /proc/self/ns/net)
until net=$(readlink "/proc/$inner_pid/ns/net" 2>/dev/null) && [ "$net" != "$host_net" ]; do
  kill -0 "$inner_pid" 2>/dev/null || { echo "the namespaces could not be made" >&2; exit 1; }
  sleep 0.1
done
slirp4netns --configure --mtu=65520 --disable-host-loopback "$inner_pid" tap0 >"$tree.slirp.log" 2>&1 &
slirp_pid=$!
status=0
wait "$inner_pid" || status=$?
inner_pid=''
echo "debootstrap $((t1 - t0)) s; total $(($(date +%s) - t0)) s"
if [ "$status" -eq 0 ] && [ "${QUENLARK_FRESH_KEEP:-}" != 1 ]; then rm -f "$log"; else echo "run.sh's log: $log"; fi
exit "$status"
