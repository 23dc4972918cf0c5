#!/usr/bin/env bash
# Every performance figure of the server in one run, each with its goal.
# Builds a release binary and the micro-benchmarks, then runs the server in a
# gateway network namespace with a LAN (a phone namespace on a veth pair) and
# a WAN (another namespace), exactly as on a board: both listeners, the
# firewall and the shaping tree built in the kernel. wrk runs on the phone,
# so requests that identify the phone go through the neighbour table; nginx
# serves the same 4 KB file from the gateway as the yardstick. Root only.
#
#   bench/run.sh [seconds per HTTP run, default 10]
#   (QUENLARK_BENCH_JOBS: build jobs, default every CPU)
#   (QUENLARK_BENCH_HTTP_ONLY=1: start-up, idle memory and HTTP only)
#   (QUENLARK_BENCH_CPUS_2, _4, _WRK_CPUS: taskset lists for the server and nginx, and for wrk)
#   (QUENLARK_BENCH_WRITE_SECONDS: the span disk writes are measured over, default 120)
set -euo pipefail

duration="${1:-10}"
write_secs="${QUENLARK_BENCH_WRITE_SECONDS:-120}"
repo="$(cd "$(dirname "$0")/.." && pwd)"
build="${QUENLARK_BENCH_BUILD:-$repo/build-bench}"

for tool in wrk nginx curl sqlite3 node cmake ninja ip nft tc taskset; do
  command -v "$tool" >/dev/null || { echo "missing: $tool (scripts/install-deps.sh)" >&2; exit 1; }
done
[ "$(id -u)" -eq 0 ] || { echo "run as root (network namespaces)" >&2; exit 1; }

echo "building (release) ..."
# -O2: GCC 12 at -O3 reports false -Wrestrict errors in std::string code.
cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
  -DQUENLARK_TESTS=OFF -DQUENLARK_BENCH=ON >/dev/null
targets=(quenlark)
[ -n "${QUENLARK_BENCH_HTTP_ONLY:-}" ] || targets+=(sessions_bench fleet_bench)
ninja -C "$build" -j"${QUENLARK_BENCH_JOBS:-$(nproc)}" "${targets[@]}" >/dev/null
binary="$build/src/quenlark"

work="$(mktemp -d)"
ns=qlb$$
gw=$ns-gw phone=$ns-phone wan=$ns-wan
server=""
cleanup() {
  [ -n "$server" ] && kill "$server" 2>/dev/null && wait "$server" 2>/dev/null
  [ -f "$work/nginx/nginx.pid" ] && kill "$(cat "$work/nginx/nginx.pid")" 2>/dev/null
  for n in "$gw" "$phone" "$wan"; do ip netns del "$n" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# --- the network: phone 10.0.0.50 -- lan0 10.0.0.1 [gateway] wan0 192.0.2.1 -- 192.0.2.2
for n in "$gw" "$phone" "$wan"; do ip netns add "$n"; ip -n "$n" link set lo up; done
ip link add lan0 netns "$gw" type veth peer name eth0 netns "$phone"
ip link add wan0 netns "$gw" type veth peer name eth0 netns "$wan"
ip -n "$gw" addr add 10.0.0.1/24 dev lan0
ip -n "$gw" addr add 192.0.2.1/24 dev wan0
ip -n "$phone" addr add 10.0.0.50/24 dev eth0
ip -n "$wan" addr add 192.0.2.2/24 dev eth0
ip -n "$gw" link set lan0 up
ip -n "$gw" link set wan0 up
ip -n "$phone" link set eth0 up
ip -n "$wan" link set eth0 up
ip -n "$phone" route add default via 10.0.0.1
ip -n "$gw" route add default via 192.0.2.2
in_gw() { ip netns exec "$gw" "$@"; }
in_phone() { ip netns exec "$phone" "$@"; }

# --- the server's files: the real web tree plus a 4 KB file
mkdir -p "$work/data" "$work/nginx"
cp -r "$repo/web" "$work/web"
head -c 3072 /dev/urandom | base64 -w 0 > "$work/web/static/file4k.txt"  # 4096 bytes
cat > "$work/quenlark.json" <<CONF
{
  "network": {
    "wan": {"interface": "wan0", "type": "static", "ip": "192.0.2.1", "gateway": "192.0.2.2", "dns": "192.0.2.2"},
    "lan": {"interface": "lan0", "ip": "10.0.0.1", "netmask": "255.255.255.0",
            "dhcpStart": "10.0.0.10", "dhcpEnd": "10.0.0.250"}
  },
  "admin": {"secret": "bench-secret"},
  "bandwidth": {"linkKbps": 10000000}
}
CONF
cat > "$work/nginx/nginx.conf" <<CONF
user root;
worker_processes auto;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 100000;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  types { text/plain txt; }
  server {
    listen 10.0.0.1:8080;
    root $work/web;
  }
}
CONF

server_env=()  # more NAME=value entries for the server
server_pin=()  # a command the server runs under (taskset -c ...)
# Milliseconds since the epoch, for spans.
now_ms() { echo $(($(date +%s%N) / 1000000)); }
rss_kb() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }
start_server() {
  (cd "$work" && exec ip netns exec "$gw" env QUENLARK_CONFIG="$work/quenlark.json" QUENLARK_DB_DIR="$work/data" \
    "${server_env[@]}" "${server_pin[@]}" "$binary" >>"$work/server.log" 2>&1) &
  server=$!
  until in_gw curl -fs -o /dev/null http://10.0.0.1:3000/api/health; do
    kill -0 "$server" 2>/dev/null || { echo "server did not start:" >&2; tail -20 "$work/server.log" >&2; exit 1; }
    sleep 0.005
  done
}
stop_server() {
  kill "$server"
  wait "$server" 2>/dev/null || true
  server=""
}
sql() { sqlite3 "$work/data/quenlark.db" "$@"; }
# wrk_run <namespace> <threads> <connections> <url>: "<requests/s> <p99> <mean latency>"
wrk_run() {
  ip netns exec "$1" taskset -c "$wrk_cpus" wrk -t"$2" -c"$3" -d"${duration}s" --latency "$4" >"$work/wrk.out"
  awk '/^Requests\/sec/ {r = $2} $1 == "99%" {p = $2} $1 == "Latency" && !m {m = $2} END {print r, p, m}' "$work/wrk.out"
}
# wrk prints latencies as 1.23ms, 450.00us or 1.02s: in milliseconds.
to_ms() {
  awk -v v="$1" 'BEGIN { n = v + 0; if (v ~ /us$/) n /= 1000; else if (v ~ /[0-9]s$/) n *= 1000; printf "%.3f", n }'
}

rows=()
print_rows() {
  echo
  printf '%-66s %-52s %-10s %s\n' "figure" "now" "goal" ""
  for line in "${rows[@]}"; do
    IFS='|' read -r figure value goal met <<<"$line"
    printf '%-66s %-52s %-10s %s\n' "$figure" "$value" "$goal" "$met"
  done
}
# row <figure> <now> <goal> <met: 1 or 0>
row() { rows+=("$1|$2|$3|$([ "$4" = 1 ] && echo met || echo "NOT met")"); }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
at_least() { awk -v a="$1" -v b="$2" 'BEGIN { print (a >= b) ? 1 : 0 }'; }
at_most() { awk -v a="$1" -v b="$2" 'BEGIN { print (a <= b) ? 1 : 0 }'; }

# server_cpus <count>: the CPUs the server and nginx get.
server_cpus() { [ "$1" = 2 ] && echo "${QUENLARK_BENCH_CPUS_2:-2,3}" || echo "${QUENLARK_BENCH_CPUS_4:-2-5}"; }
# Start-up and the idle figure on four CPUs, as on the largest boards: the
# server's threads follow the CPUs it may use.
server_pin=(taskset -c "$(server_cpus 4)")

# --- first start: the database is made; the owner has finished the wizard
start_server
stop_server
sql "INSERT OR REPLACE INTO settings (key, value, category) VALUES ('first_boot_complete', 'true', 'system')"

# --- start with the full configuration, against 30 nft processes
echo "measuring start-up ..."
t0=$(now_ms)
start_server
start_ms=$(($(now_ms) - t0))
t0=$(now_ms)
for _ in $(seq 30); do in_gw nft list tables >/dev/null; done
nft30_ms=$(($(now_ms) - t0))
r=$(ratio "$start_ms" "$nft30_ms")
row "start to first /api/health vs 30 nft spawns" "${r}x (${start_ms} ms vs ${nft30_ms} ms)" "<= 0.5x" "$(at_most "$r" 0.5)"

sleep 2
idle_kb=$(rss_kb "$server")
row "resident memory, idle, full configuration, 4 CPUs" "$((idle_kb / 1024)) MB ($idle_kb kB; $(ls "/proc/$server/task" | wc -l) threads)" \
  "<= 8 MB" "$(at_most "$idle_kb" 8192)"

# --- HTTP, with the server and nginx pinned to the same CPUs (nginx with
# one worker per CPU) and wrk on others. Throughput is measured on the
# gateway itself: from the phone it would be the LAN link's 100 Mbit/s the
# shaping tree holds to, not the server. Identification needs the phone:
# that run compares with /api/health from the phone too (the link rate is
# set far above the veth's, so that the shaping tree never holds a run back).
wrk_cpus="${QUENLARK_BENCH_WRK_CPUS:-8-11}"
http_figures() {
  local cpus=$1 pinned ngx_rps static_rps health_rps health_p99 phone_health_rps ident_rps ident_p99 probe_mean r
  pinned=$(server_cpus "$cpus")
  echo "measuring HTTP on $cpus CPUs ($pinned; $duration s a run) ..."
  sed -i "s/^worker_processes .*/worker_processes $cpus;/" "$work/nginx/nginx.conf"
  in_gw taskset -c "$pinned" nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" -g 'daemon on;'
  until in_gw curl -fs -o /dev/null http://10.0.0.1:8080/static/file4k.txt; do sleep 0.05; done
  read -r ngx_rps _ _ <<<"$(wrk_run "$gw" 4 64 http://10.0.0.1:8080/static/file4k.txt)"
  kill "$(cat "$work/nginx/nginx.pid")"
  while [ -f "$work/nginx/nginx.pid" ]; do sleep 0.05; done
  server_pin=(taskset -c "$pinned")
  start_server
  read -r static_rps _ _ <<<"$(wrk_run "$gw" 4 64 http://10.0.0.1:3000/static/file4k.txt)"
  read -r health_rps health_p99 _ <<<"$(wrk_run "$gw" 4 64 http://10.0.0.1:3000/api/health)"
  read -r phone_health_rps _ _ <<<"$(wrk_run "$phone" 4 16 http://10.0.0.1:3000/api/health)"
  read -r ident_rps ident_p99 _ <<<"$(wrk_run "$phone" 4 16 http://10.0.0.1:3000/api/portal/rates)"
  read -r _ _ probe_mean <<<"$(wrk_run "$phone" 1 1 http://10.0.0.1/generate_204)"
  stop_server
  server_pin=()

  r=$(ratio "$static_rps" "$ngx_rps")
  row "4 KB static file vs nginx, $cpus CPUs" "${r}x (${static_rps} vs ${ngx_rps} req/s)" ">= 0.8x" "$(at_least "$r" 0.8)"
  r=$(ratio "$health_rps" "$ngx_rps")
  row "/api/health vs nginx static, $cpus CPUs" "${r}x (${health_rps} req/s, p99 $health_p99)" ">= 0.9x" \
    "$(at_least "$r" 0.9)"
  r=$(ratio "$ident_rps" "$phone_health_rps")
  row "/api/portal/rates (phone identified) vs /api/health, $cpus CPUs" \
    "${r}x (${ident_rps} vs ${phone_health_rps} req/s, p99 $ident_p99)" ">= 0.5x" "$(at_least "$r" 0.5)"
  probe_ms=$(to_ms "$probe_mean")
  row "captive probe, one connection, $cpus CPUs" "$probe_ms ms a request" "<= 0.5 ms" "$(at_most "$probe_ms" 0.5)"
}
stop_server
http_figures 2
http_figures 4
if [ -n "${QUENLARK_BENCH_HTTP_ONLY:-}" ]; then print_rows; exit 0; fi
start_server

# --- 500 portal WebSockets from the phone
exec 3> >(in_phone node "$repo/bench/ws_hold.mjs" ws://10.0.0.1/ws/portal 500 >"$work/ws.out" 2>&1)
for _ in $(seq 300); do grep -q '^open' "$work/ws.out" 2>/dev/null && break; sleep 0.1; done
sleep 1
ws_kb=$(rss_kb "$server")
row "resident memory, 500 portal WebSockets ($(cat "$work/ws.out"))" "$((ws_kb / 1024)) MB ($ws_kb kB)" "<= 16 MB" \
  "$(at_most "$ws_kb" 16384)"
exec 3>&-
stop_server

# --- many running sessions: does any second's event get dropped?
echo "measuring the session clock ..."
sessions=1000
sql "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < $sessions - 1)
     INSERT INTO clients (mac, ip_address, first_seen, last_seen)
       SELECT printf('02:00:00:%02x:%02x:%02x', i >> 16 & 255, i >> 8 & 255, i & 255), '10.0.0.50',
              datetime('now') || '+00:00', datetime('now') || '+00:00' FROM n;
     INSERT INTO sessions (client_id, mac, ip_address, type, started_at, expires_at, remaining_secs, is_active,
                           is_paused, created_at, updated_at)
       SELECT id, mac, ip_address, 'coin', datetime('now') || '+00:00', datetime('now', '+1 day') || '+00:00',
              86400, 1, 0, datetime('now') || '+00:00', datetime('now') || '+00:00'
       FROM clients WHERE mac LIKE '02:00:00:%';"
: >"$work/server.log"
start_server
sleep "$duration"
dropped=$(grep -c 'event channel full' "$work/server.log" || true)
row "tick events dropped, $sessions running sessions, $duration s" "$dropped" "0" "$([ "$dropped" = 0 ] && echo 1 || echo 0)"
stop_server

# --- what the card is written with 50 running sessions: everything the
# server process writes (database, its log and WAL checkpoints; the log goes
# to a file here, to the journal on a board), over a span scaled to an hour.
echo "measuring disk writes ($write_secs s) ..."
sql "DELETE FROM sessions WHERE id NOT IN (SELECT id FROM sessions ORDER BY id LIMIT 50)"
sql "PRAGMA wal_checkpoint(TRUNCATE)" >/dev/null
: >"$work/server.log"
# As under systemd: the watchdog's checks (a request, a database read) run
# every 15 s, its notifications received by a stand-in for the service manager.
perl -MIO::Socket::UNIX -e 'my $s = IO::Socket::UNIX->new(Type => SOCK_DGRAM, Local => $ARGV[0]) or die "$!";
  while (1) { $s->recv(my $m, 4096) }' "$work/notify" &
notify_listener=$!
until [ -S "$work/notify" ]; do sleep 0.05; done
server_env=(NOTIFY_SOCKET="$work/notify" WATCHDOG_USEC=30000000)
start_server
sleep 5  # start-up's own writes (restore, firewall) are not the steady state
written_before=$(awk '/^write_bytes/ {print $2}' "/proc/$server/io")
sleep "$write_secs"
written=$(($(awk '/^write_bytes/ {print $2}' "/proc/$server/io") - written_before))
stop_server
kill "$notify_listener"
server_env=()
per_hour_kb=$((written * 3600 / write_secs / 1024))
row "disk writes, 50 running sessions, $write_secs s scaled to an hour" \
  "$(awk -v k="$per_hour_kb" 'BEGIN { printf "%.2f MB", k / 1024 }') ($written bytes)" "<= 4 MB" \
  "$(at_most "$per_hour_kb" 4096)"

"$build/bench/sessions/sessions_bench" --benchmark_filter='BM_Tick/10000/1/' --benchmark_format=csv \
  >"$work/tick.csv" 2>/dev/null
tick_ms=$(awk -F, '/BM_Tick\/10000\/1\// { t = $3; u = $5; gsub(/"/, "", u);
  if (u == "ns") t /= 1e6; else if (u == "us") t /= 1e3; else if (u == "s") t *= 1e3; printf "%.2f", t }' "$work/tick.csv")
row "session clock tick, 10,000 running sessions" "$tick_ms ms" "<= 5 ms" "$(at_most "$tick_ms" 5)"

print_rows

# The fleet screen's server side: 200 machines' states every second.
echo
"$build/bench/fleet/fleet_bench" 200 20 2>/dev/null

# Small-packet forwarding through the gateway, bare and with the product, pinned to 2 and to 4 CPUs.
echo
QUENLARK_BENCH_BUILD="$build" "$repo/bench/forward.sh"
