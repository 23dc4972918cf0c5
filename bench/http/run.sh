#!/usr/bin/env bash
# HTTP throughput and memory of the server, with nginx serving the same file
# in the same run as the yardstick. Builds a release binary, then runs both
# servers and wrk inside a private network and mount namespace (root).
#
#   bench/http/run.sh [seconds per run, default 10]
#
# Prints requests/s and p99 latency for GET /api/health and GET of a 4 KB
# static file (64 connections), the static ratio to nginx, and the server's
# resident memory idle and under load. Goals: static >= 0.5x nginx, idle
# RSS <= 8 MB.
set -euo pipefail

duration="${1:-10}"
repo="$(cd "$(dirname "$0")/../.." && pwd)"
build="${QUENLARK_BENCH_BUILD:-$repo/build-web-release}"

for tool in wrk nginx unshare cmake ninja; do
  command -v "$tool" >/dev/null || { echo "missing: $tool (scripts/install-deps.sh)" >&2; exit 1; }
done
[ "$(id -u)" -eq 0 ] || { echo "run as root (private network namespace)" >&2; exit 1; }

# -O2: GCC 12 at -O3 reports false -Wrestrict errors in std::string code.
cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
  -DQUENLARK_TESTS=OFF >/dev/null
ninja -C "$build" -j2 quenlark >/dev/null

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/web/static" "$work/data" "$work/nginx"
head -c 3072 /dev/urandom | base64 -w 0 > "$work/web/static/file4k.txt"  # 4096 bytes
echo '{"admin": {"secret": "bench-secret"}}' > "$work/quenlark.json"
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
    listen 127.0.0.1:8080;
    root $work/web;
  }
}
CONF

export work duration
unshare --net --mount bash -s "$build/src/quenlark" <<'INNER'
set -euo pipefail
binary="$1"
ip link set lo up

rss() { awk '/^VmRSS/ {print $2 " kB"}' "/proc/$1/status"; }
hwm() { awk '/^VmHWM/ {print $2 " kB"}' "/proc/$1/status"; }
# wrk summary: "<requests/s> <p99>"
measure() {
  wrk -t2 -c64 -d"${duration}s" --latency "$1" > "$work/wrk.out"
  local rps p99
  rps=$(awk '/^Requests\/sec/ {print $2}' "$work/wrk.out")
  p99=$(awk '$1 == "99%" {print $2}' "$work/wrk.out")
  echo "$rps $p99"
}

(cd "$work" && QUENLARK_CONFIG="$work/quenlark.json" QUENLARK_DB_DIR="$work/data" "$binary" >"$work/server.log" 2>&1) &
server=$!
nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" -g 'daemon off;' &
ngx=$!
trap 'kill $server $ngx 2>/dev/null; wait 2>/dev/null || true' EXIT
for _ in $(seq 100); do
  curl -fs http://127.0.0.1:3000/api/health >/dev/null && curl -fs http://127.0.0.1:8080/static/file4k.txt >/dev/null && break
  sleep 0.1
done
pid=$(pgrep -P "$server" -x quenlark || echo "$server")
sleep 1
idle=$(rss "$pid")

read -r health_rps health_p99 <<<"$(measure http://127.0.0.1:3000/api/health)"
( sleep $((duration / 2)); rss "$pid" > "$work/load.rss" ) &
sampler=$!
read -r static_rps static_p99 <<<"$(measure http://127.0.0.1:3000/static/file4k.txt)"
wait "$sampler" || true
load=$(cat "$work/load.rss" 2>/dev/null || echo "?")
read -r nginx_rps nginx_p99 <<<"$(measure http://127.0.0.1:8080/static/file4k.txt)"

printf '%-28s %12s %10s\n' "run (64 connections)" "requests/s" "p99"
printf '%-28s %12s %10s\n' "quenlark GET /api/health" "$health_rps" "$health_p99"
printf '%-28s %12s %10s\n' "quenlark GET 4 KB static" "$static_rps" "$static_p99"
printf '%-28s %12s %10s\n' "nginx GET 4 KB static" "$nginx_rps" "$nginx_p99"
awk -v a="$static_rps" -v b="$nginx_rps" 'BEGIN { printf "static ratio to nginx: %.2fx (goal >= 0.5x)\n", a / b }'
echo "quenlark RSS idle: $idle (goal <= 8192 kB); under load: $load; peak: $(hwm "$pid")"
INNER
