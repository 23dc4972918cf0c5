# Shared by the packaging tests: result reporting and small assertions.
# Each check prints "ok - NAME" or "not ok - NAME: DETAIL"; run.sh counts them.
# shellcheck shell=bash

pass() { echo "ok - $1"; }
fail() { echo "not ok - $1: $2"; }

# expect <name> <command...>: passes when the command succeeds.
expect() {
  local name=$1
  shift
  if "$@"; then pass "$name"; else fail "$name" "failed: $*"; fi
}

expect_eq() {  # expect_eq <name> <want> <got>
  if [ "$2" = "$3" ]; then pass "$1"; else fail "$1" "want [$2] got [$3]"; fi
}

expect_contains() {  # expect_contains <name> <needle> <haystack>
  if [[ $3 == *"$2"* ]]; then pass "$1"; else fail "$1" "[$2] not in [$3]"; fi
}

# await_http <url> <seconds>: prints the status of the first answer with a status.
await_http() {
  local i code
  for ((i = 0; i < $2 * 5; i++)); do
    code=$(curl -s -o /dev/null -w '%{http_code}' --max-time 2 "$1" 2>/dev/null) || true
    if [ -n "$code" ] && [ "$code" != 000 ]; then echo "$code"; return 0; fi
    sleep 0.2
  done
  echo 000
  return 1
}

# await_exit <pid> <seconds>: waits for a child to end and sets exit_status to
# its status, or to "running" when it is still there after the time. (Not in
# a command substitution: only the parent shell can collect the status.)
exit_status=''
await_exit() {
  local i
  for ((i = 0; i < $2 * 10; i++)); do
    if ! kill -0 "$1" 2>/dev/null; then
      wait "$1"
      exit_status=$?
      return 0
    fi
    sleep 0.1
  done
  exit_status=running
  return 1
}

# await_gone <pid> <seconds>: like await_exit for a process that is not our
# child; a zombie counts as gone.
await_gone() {
  local i
  for ((i = 0; i < $2 * 10; i++)); do
    kill -0 "$1" 2>/dev/null || return 0
    [ "$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null)" = Z ] && return 0
    sleep 0.1
  done
  return 1
}

# smoke_server <label> <command...>: starts the server (a binary, or an
# emulator and a binary) in the current network namespace with a temporary
# configuration, checks that it starts and answers /api/health with 200, then
# that SIGTERM ends it cleanly. Needs lo up and port 3000 free.
smoke_server() {
  local label=$1
  shift
  local dir pid status code
  dir=$(mktemp -d)
  printf '{"machine":{"name":"Smoke"},"network":{"lan":{"interface":"ql-lan"},"wan":{"interface":"ql-wan"}}}' >"$dir/c.json"
  QUENLARK_CONFIG=$dir/c.json QUENLARK_DB_DIR=$dir/data QUENLARK_BASE_DIR=$dir "$@" >"$dir/out" 2>"$dir/err" &
  pid=$!
  code=$(await_http http://127.0.0.1:3000/api/health 60)
  expect_eq "$label: /api/health answers 200" 200 "$code"
  kill -TERM "$pid" 2>/dev/null
  await_exit "$pid" 30
  status=$exit_status
  expect_eq "$label: SIGTERM ends the server with status 0" 0 "$status"
  expect_contains "$label: shutdown logged" '"msg":"shutting down"' "$(cat "$dir/out")"
  [ "$status" = running ] && { kill -KILL "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; }
  local out
  out=$(cat "$dir/out")
  expect_contains "$label: logs loading config" '"msg":"loading config"' "$out"
  expect_contains "$label: logs database migrated" '"msg":"database migrated"' "$out"
  expect_eq "$label: last log line is server stopped" "server stopped" "$(tail -n 1 "$dir/out" | jq -r .msg 2>/dev/null)"
  expect "$label: database file created" test -s "$dir/data/quenlark.db"
  rm -rf "$dir"
}

# unit_values <unit file> <key>: every value the unit gives the key, one a line.
unit_values() { sed -n "s/^$2=//p" "$1" | tr ' ' '\n' | sed '/^$/d'; }

# cap_list <unit file> <key>: the capabilities of a key as setpriv takes them
# ("+net_admin,+net_raw").
cap_list() { unit_values "$1" "$2" | tr '[:upper:]' '[:lower:]' | sed 's/^cap_/+/' | paste -sd, -; }

# sandboxed <unit file> <command...>: runs the command as the unit's sandbox
# would without a service manager: every mount read-only but /dev, /proc,
# /sys and the unit's ReadWritePaths (the "-" ones where they exist), a
# private /tmp, the unit's capability bounding and ambient sets, and no new
# privileges. Needs a private mount namespace of its own (unshare).
sandboxed() {
  local unit=$1
  shift
  # shellcheck disable=SC2016 # the inner script expands its own arguments
  unshare --mount --propagation private bash -c '
    set -e
    rw=$1 bounding=$2 ambient=$3
    shift 3
    for p in $rw; do if [ -e "$p" ]; then mount --bind "$p" "$p"; fi; done
    for m in $(awk "{print \$2}" /proc/self/mounts | sort -u); do
      case $m in /dev | /dev/* | /proc | /proc/* | /sys | /sys/*) continue ;; esac
      case " $(echo $rw) " in *" $m "*) continue ;; esac
      mountpoint -q "$m" || continue  # hidden under a later mount
      mount -o remount,bind,ro "$m" || { echo "sandbox: cannot make $m read-only" >&2; exit 1; }
    done
    mount -t tmpfs -o mode=1777 tmpfs /tmp
    exec setpriv --bounding-set "-all,$bounding" --inh-caps "-all,$ambient" --ambient-caps "-all,$ambient" \
      --no-new-privs -- "$@"' sandboxed "$(unit_values "$unit" ReadWritePaths | sed 's/^-//')" \
    "$(cap_list "$unit" CapabilityBoundingSet)" "$(cap_list "$unit" AmbientCapabilities)" "$@"
}

# admin_token <secret>: an admin token signed with the configuration's secret,
# valid for an hour.
admin_token() {
  local now head claims sig
  now=$(date +%s)
  b64url() { base64 -w 0 | tr '+/' '-_' | tr -d '='; }
  head=$(printf '{"alg":"HS256","typ":"JWT"}' | b64url)
  claims=$(printf '{"exp":%d,"iat":%d,"sub":"admin"}' $((now + 3600)) "$now" | b64url)
  sig=$(printf '%s.%s' "$head" "$claims" | openssl dgst -sha256 -hmac "$1" -binary | b64url)
  printf '%s.%s.%s' "$head" "$claims" "$sig"
}

# expected_listing <source dir>: "mode path" of every file a package must hold.
expected_listing() {
  printf '%s %s\n' -rwxr-xr-x ./opt/quenlark/quenlark -rwxr-xr-x ./opt/quenlark/scripts/network-setup.sh \
    -rw-r--r-- ./opt/quenlark/share/quenlark.default.json -rw-r--r-- ./lib/systemd/system/quenlark.service \
    -rwxr-xr-x ./etc/init.d/quenlark -rw-r--r-- ./etc/modules-load.d/quenlark.conf
  local d
  for d in admin/dist web/templates web/static; do
    [ -d "$1/$d" ] || continue
    (cd "$1/$d" && find . -type f -printf "-rw-r--r-- ./opt/quenlark/$d/%P\n")
  done
}

# listing <deb>: "mode path" of every file (not directory) the package holds.
listing() { dpkg-deb -c "$1" | awk '$1 !~ /^d/ {print $1, $6}'; }

# summarize <results file>: prints "N passed, N failed"; fails unless every
# check passed and there was at least one.
summarize() {
  local passed failed
  passed=$(grep -c '^ok - ' "$1")
  failed=$(grep -c '^not ok - ' "$1")
  echo
  echo "$passed passed, $failed failed"
  [ "$failed" -eq 0 ] && [ "$passed" -gt 0 ]
}
