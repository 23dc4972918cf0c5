#!/usr/bin/env bash
# Start-up with many saved sessions: how long from exec to the first answer
# of /api/health, and from SIGTERM to exit, with N active sessions in the
# database (goal: under 1 s to serving with 1,000). The server runs in a
# network namespace of its own with a veth LAN, so its firewall table and
# shaping tree are built in the kernel as on a board. Root only.
#
#   bench/startup.sh [sessions, default 1000] [runs, default 5]
#   (QUENLARK_BINARY: a built server to measure instead of building one)
set -euo pipefail

sessions="${1:-1000}"
runs="${2:-5}"
repo="$(cd "$(dirname "$0")/.." && pwd)"
build="${QUENLARK_BENCH_BUILD:-$repo/build-bench}"

for tool in curl sqlite3 ip nft tc conntrack; do
  command -v "$tool" >/dev/null || { echo "missing: $tool (scripts/install-deps.sh)" >&2; exit 1; }
done
[ "$(id -u)" -eq 0 ] || { echo "run as root (network namespaces)" >&2; exit 1; }

binary="${QUENLARK_BINARY:-}"
if [ -z "$binary" ]; then
  echo "building (release) ..."
  cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
    -DQUENLARK_TESTS=OFF >/dev/null
  ninja -C "$build" quenlark >/dev/null
  binary="$build/src/quenlark"
fi

work="$(mktemp -d)"
gw=qls$$
server=""
cleanup() {
  [ -n "$server" ] && kill "$server" 2>/dev/null && wait "$server" 2>/dev/null
  ip netns del "$gw" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

ip netns add "$gw"
ip -n "$gw" link set lo up
ip -n "$gw" link add lan0 type veth peer name lan0-peer
ip -n "$gw" addr add 10.0.0.1/16 dev lan0
ip -n "$gw" link set lan0 up
ip -n "$gw" link set lan0-peer up
mkdir -p "$work/data"
cat > "$work/quenlark.json" <<CONF
{"network": {"lan": {"interface": "lan0", "ip": "10.0.0.1"}}, "admin": {"secret": "bench-secret"}}
CONF

now_ms() { echo $(($(date +%s%N) / 1000000)); }
start_server() {
  (cd "$work" && exec ip netns exec "$gw" env QUENLARK_CONFIG="$work/quenlark.json" QUENLARK_DB_DIR="$work/data" \
    QUENLARK_BASE_DIR="$repo" "$binary" >>"$work/server.log" 2>&1) &
  server=$!
  until ip netns exec "$gw" curl -fs -o /dev/null http://127.0.0.1:3000/api/health; do
    kill -0 "$server" 2>/dev/null || { echo "server did not start:" >&2; tail -20 "$work/server.log" >&2; exit 1; }
    sleep 0.002
  done
}
stop_server() {
  kill "$server"
  wait "$server" 2>/dev/null || true
  server=""
}

# A first run makes the database; then the sessions, as purchases store them.
start_server
stop_server
sqlite3 "$work/data/quenlark.db" <<SQL
BEGIN;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < $sessions)
INSERT INTO clients (mac, ip_address, first_seen, last_seen)
  SELECT printf('AA:00:00:00:%02X:%02X', i / 256, i % 256), printf('10.0.%d.%d', 1 + i / 200, 10 + i % 200),
         strftime('%Y-%m-%d %H:%M:%S+00:00', 'now'), strftime('%Y-%m-%d %H:%M:%S+00:00', 'now') FROM n;
INSERT INTO sessions (client_id, mac, ip_address, type, started_at, expires_at, remaining_secs, speed_down_kbps,
                      is_active, is_paused, created_at, updated_at)
  SELECT id, mac, ip_address, 'coin', strftime('%Y-%m-%d %H:%M:%S+00:00', 'now'),
         strftime('%Y-%m-%d %H:%M:%S+00:00', 'now', '+3 hours'), 10800, 2048, 1, 0,
         strftime('%Y-%m-%d %H:%M:%S+00:00', 'now'), strftime('%Y-%m-%d %H:%M:%S+00:00', 'now') FROM clients;
COMMIT;
SQL

echo "start-up with $sessions saved sessions, $runs runs:"
serving=() stopping=()
for _ in $(seq "$runs"); do
  t0=$(now_ms)
  start_server
  t1=$(now_ms)
  serving+=($((t1 - t0)))
  t2=$(now_ms)
  stop_server
  t3=$(now_ms)
  stopping+=($((t3 - t2)))
done
restored=$(grep -o 'loaded sessions count=[0-9]*' "$work/server.log" | tail -1)
median() { printf '%s\n' "$@" | sort -n | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}'; }
max() { printf '%s\n' "$@" | sort -n | tail -1; }
echo "  exec to first /api/health: median $(median "${serving[@]}") ms, max $(max "${serving[@]}") ms (goal < 1000 ms)"
echo "  SIGTERM to exit:           median $(median "${stopping[@]}") ms, max $(max "${stopping[@]}") ms"
echo "  last start: ${restored:-no restore line logged}"
grep -q 'failed to re-allow' "$work/server.log" && echo "  (firewall restore reported a failure; see the log)"
grep -q 'failed to re-add shaping' "$work/server.log" && echo "  (shaping restore reported a failure; see the log)"
[ -n "${QUENLARK_BENCH_KEEP_LOG:-}" ] && cp "$work/server.log" "$QUENLARK_BENCH_KEEP_LOG"
exit 0
