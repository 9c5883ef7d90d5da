#!/usr/bin/env bash
# Throughput of the Web HUD beside nginx, one request per connection, in the same run and
# with the same wrk settings: GET /api/search?q=docker and GET / against the HUD, and files
# of exactly the same bytes served by nginx with keep-alive off on another loopback port.
#
# Usage: bench/hud/compare.sh [BINARY]   (default: build/release/tarnwick-snippet)
# Settings: WRK_THREADS (4), WRK_CONNECTIONS (64), WRK_DURATION (5s), NGINX_WORKERS (the
# number of online processors, which is also the HUD's number of worker threads: one nginx
# worker process per HUD worker thread),
# ROUNDS (3): each pair is measured that many times, alternating, and the medians are shown.
# SERVER_CPUS / CLIENT_CPUS (taskset lists, e.g. 4-11 and 0-3): pin both servers to the same
# processors and wrk to others, so that neither server gets more of the machine.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
binary=${1:-$root/build/release/tarnwick-snippet}
threads=${WRK_THREADS:-4}
connections=${WRK_CONNECTIONS:-64}
duration=${WRK_DURATION:-5s}
workers=${NGINX_WORKERS:-$(getconf _NPROCESSORS_ONLN)}
rounds=${ROUNDS:-3}
server_pin=()
client_pin=()
[[ -n ${SERVER_CPUS:-} ]] && server_pin=(taskset -c "$SERVER_CPUS")
[[ -n ${CLIENT_CPUS:-} ]] && client_pin=(taskset -c "$CLIENT_CPUS")

for tool in wrk nginx curl; do
  command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done
[[ -x $binary ]] || { echo "no binary at $binary (build the release preset first)" >&2; exit 1; }

work=$(mktemp -d)
hud_pid=""
nginx_pid=""
cleanup() {
  [[ -n $hud_pid ]] && kill "$hud_pid" 2>/dev/null || true
  [[ -n $nginx_pid ]] && kill "$nginx_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# The HUD on a port of the system's choosing; the banner names it.
mkdir -p "$work/home"
HOME=$work/home "${server_pin[@]}" "$binary" ui --port 0 >"$work/hud.out" 2>"$work/hud.err" &
hud_pid=$!
hud_port=""
for _ in $(seq 100); do
  hud_port=$(sed -n 's/.*http:\/\/127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/hud.out" | head -n1)
  [[ -n $hud_port ]] && break
  sleep 0.05
done
[[ -n $hud_port ]] || { echo "the HUD did not start: $(cat "$work/hud.err")" >&2; exit 1; }
hud=http://127.0.0.1:$hud_port
hud_threads=$(awk '/^Threads:/ { print $2 }' "/proc/$hud_pid/status")

# nginx serves the very bytes the HUD replies with.
mkdir -p "$work/www" "$work/nginx/logs"
curl -sf "$hud/api/search?q=docker" -o "$work/www/search.json"
curl -sf "$hud/" -o "$work/www/index.html"
nginx_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat >"$work/nginx/nginx.conf" <<CONF
daemon off;
worker_processes $workers;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_timeout 0;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  default_type application/octet-stream;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/www;
  }
}
CONF
"${server_pin[@]}" nginx -p "$work/nginx" -e "$work/nginx/logs/error.log" -c "$work/nginx/nginx.conf" &
nginx_pid=$!
for _ in $(seq 100); do
  curl -sf "http://127.0.0.1:$nginx_port/search.json" -o /dev/null && break
  sleep 0.05
done

rate() {
  "${client_pin[@]}" wrk -t "$threads" -c "$connections" -d "$duration" -H "Connection: close" "$1" |
    awk '/^Requests\/sec:/ { print $2 }'
}

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

printf 'wrk -t%s -c%s -d%s -H "Connection: close"; %s rounds; %s cores; servers on %s, wrk on %s\n' \
  "$threads" "$connections" "$duration" "$rounds" "$(nproc)" "${SERVER_CPUS:-any}" "${CLIENT_CPUS:-any}"
echo "HUD threads: $hud_threads (one io_context per processor; nginx: one worker process per io_context); nginx workers: $workers"
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-28s %8s %14s %14s %7s\n' "request" "bytes" "HUD req/s" "nginx req/s" "ratio"
compare() {
  local label=$1 hud_url=$2 nginx_url=$3 file=$4
  local hud_rates=() nginx_rates=() hud_rate nginx_rate
  for _ in $(seq "$rounds"); do
    hud_rates+=("$(rate "$hud_url")")
    nginx_rates+=("$(rate "$nginx_url")")
  done
  hud_rate=$(printf '%s\n' "${hud_rates[@]}" | median)
  nginx_rate=$(printf '%s\n' "${nginx_rates[@]}" | median)
  printf '%-28s %8s %14s %14s %7s\n' "$label" "$(stat -c %s "$file")" "$hud_rate" "$nginx_rate" \
    "$(awk -v a="$hud_rate" -v b="$nginx_rate" 'BEGIN { printf "%.2f", a / b }')"
  echo "  HUD rounds: ${hud_rates[*]}; nginx rounds: ${nginx_rates[*]}"
}
compare "GET /api/search?q=docker" "$hud/api/search?q=docker" \
  "http://127.0.0.1:$nginx_port/search.json" "$work/www/search.json"
compare "GET /" "$hud/" "http://127.0.0.1:$nginx_port/index.html" "$work/www/index.html"
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
