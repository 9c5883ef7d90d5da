#!/usr/bin/env bash
# Throughput of the Web HUD beside nginx, one request per connection, in the same run and
# with the same wrk settings: GET /api/search?q=docker and GET / against the HUD, and files
# of exactly the same bytes served by nginx with keep-alive off on another loopback port.
# Given a second binary (an earlier build, say), it is measured beside the first in the same
# rounds, so that a before/after ratio is not skewed by the machine's load changing.
#
# Before it measures, every server must answer each request with 200 and the same bytes as the
# HUD; a wrk run that saw a reply other than 2xx (or a socket error) is rejected and the
# script stops, so a figure never counts refusals.
#
# Usage: bench/hud/compare.sh [BINARY [BASELINE]]   (default: build/release/tarnwick-snippet)
# Settings: LOADS ("4x64 8x128": wrk threads x connections, each measured in turn),
# WRK_DURATION (5s), NGINX_WORKERS (the number of online processors, which is also the HUD's
# number of worker threads: one nginx worker process per HUD worker thread), ROUNDS (3): each
# server is measured that many times per load and request, the servers taking turns within a
# round, and the medians are shown. SERVER_CPUS / CLIENT_CPUS (taskset lists, e.g. 4-11 and
# 0-3): pin the servers to the same processors and wrk to others.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
binary=${1:-$root/build/release/tarnwick-snippet}
baseline=${2:-}
loads=${LOADS:-4x64 8x128}
duration=${WRK_DURATION:-5s}
workers=${NGINX_WORKERS:-$(getconf _NPROCESSORS_ONLN)}
rounds=${ROUNDS:-3}
server_pin=()
client_pin=()
[[ -n ${SERVER_CPUS:-} ]] && server_pin=(taskset -c "$SERVER_CPUS")
[[ -n ${CLIENT_CPUS:-} ]] && client_pin=(taskset -c "$CLIENT_CPUS")

for tool in wrk nginx curl cmp; do
  command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done
for program in "$binary" ${baseline:+"$baseline"}; do
  [[ -x $program ]] || { echo "no binary at $program (build the release preset first)" >&2; exit 1; }
done

work=$(mktemp -d)
# nginx's workers run as nobody when it is started as root: its root must be readable to all.
chmod 755 "$work"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

declare -A base_url server_pid
servers=()
# A HUD on a port of the system's choosing; the banner names it.
start_hud() {
  local name=$1 program=$2 port=""
  mkdir -p "$work/$name"
  # Made before the server starts, so that the wait below never reads a file not yet there.
  : >"$work/$name.out"
  HOME=$work/$name "${server_pin[@]}" "$program" ui --port 0 >"$work/$name.out" 2>"$work/$name.err" &
  pids+=($!)
  server_pid[$name]=$!
  for _ in $(seq 100); do
    port=$(sed -n 's/.*http:\/\/127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/$name.out" | head -n1)
    [[ -n $port ]] && break
    sleep 0.05
  done
  [[ -n $port ]] || { echo "the HUD $program did not start: $(cat "$work/$name.err")" >&2; exit 1; }
  servers+=("$name")
  base_url[$name]=http://127.0.0.1:$port
}
start_hud hud "$binary"
[[ -n $baseline ]] && start_hud baseline "$baseline"

# nginx serves the very bytes the HUD replies with.
mkdir -p "$work/www" "$work/nginx/logs"
curl -sf "${base_url[hud]}/api/search?q=docker" -o "$work/www/search.json"
curl -sf "${base_url[hud]}/" -o "$work/www/index.html"
chmod 755 "$work/www"
chmod 644 "$work/www"/*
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
pids+=($!)
server_pid[nginx]=$!
servers+=(nginx)
base_url[nginx]=http://127.0.0.1:$nginx_port
for _ in $(seq 100); do
  curl -s "${base_url[nginx]}/search.json" -o /dev/null && break
  sleep 0.05
done

# The target of each request on each server.
target() {
  local server=$1 request=$2
  if [[ $server == nginx ]]; then
    [[ $request == search ]] && echo /search.json || echo /index.html
  else
    [[ $request == search ]] && echo "/api/search?q=docker" || echo /
  fi
}
expected() { [[ $1 == search ]] && echo "$work/www/search.json" || echo "$work/www/index.html"; }

# Every server answers 200 with the same bytes before anything is measured.
for request in search page; do
  for server in "${servers[@]}"; do
    url=${base_url[$server]}$(target "$server" "$request")
    status=$(curl -s -o "$work/check" -w '%{http_code}' "$url")
    [[ $status == 200 ]] || { echo "$server answered $status to $url; not measuring" >&2; exit 1; }
    cmp -s "$work/check" "$(expected "$request")" ||
      { echo "$server answered $url with other bytes than the HUD; not measuring" >&2; exit 1; }
  done
done

# The size of each server's reply head (the bodies are the same bytes): nginx's is the larger
# (Server, Date, Last-Modified, ETag, Accept-Ranges); printed so that the difference is seen.
heads="reply head bytes:"
for request in search page; do
  for server in "${servers[@]}"; do
    size=$(curl -s -D - -o /dev/null "${base_url[$server]}$(target "$server" "$request")" | wc -c)
    heads+=" $server $request $size;"
  done
done

# The processor time (clock ticks) the processes of a server have used so far: the HUD's
# threads, or nginx's master and workers.
ticks=$(getconf CLK_TCK)
cpu_ticks() {
  local pid=$1
  { cat "/proc/$pid/stat"; for child in $(ps -o pid= --ppid "$pid"); do cat "/proc/$child/stat"; done; } |
    awk '{ sum += $14 + $15 } END { print sum }'
}

# Requests per second of one wrk run, and the server's processor time per request in
# microseconds, as "RATE/MICROSECONDS"; stops the script on any non-2xx reply or socket error.
rate() {
  local threads=$1 connections=$2 url=$3 pid=$4 out before after
  before=$(cpu_ticks "$pid")
  out=$("${client_pin[@]}" wrk -t "$threads" -c "$connections" -d "$duration" -H "Connection: close" "$url")
  after=$(cpu_ticks "$pid")
  if grep -q 'Non-2xx or 3xx responses' <<<"$out"; then
    echo "rejected: $url gave replies other than 2xx:" >&2
    echo "$out" >&2
    exit 1
  fi
  if grep -q 'Socket errors' <<<"$out"; then
    echo "note: $url: $(grep 'Socket errors' <<<"$out")" >&2
  fi
  awk -v used=$((after - before)) -v ticks="$ticks" '
    /^Requests\/sec:/ { rate = $2 }
    /requests in/ { count = $1 }
    END { printf "%s/%.1f\n", rate, used * 1e6 / ticks / count }' <<<"$out"
}

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
load() { cut -d' ' -f1-3 /proc/loadavg; }

hud_pid=${pids[0]}
printf 'wrk -d%s -H "Connection: close"; %s rounds; %s cores; servers on %s, wrk on %s\n' \
  "$duration" "$rounds" "$(nproc)" "${SERVER_CPUS:-any}" "${CLIENT_CPUS:-any}"
echo "HUD threads: $(awk '/^Threads:/ { print $2 }' "/proc/$hud_pid/status") (one io_context per processor); nginx workers: $workers"
echo "HUD: $binary${baseline:+; baseline: $baseline}"
echo "$heads"
echo "load average before: $(load)"
header=$(printf '%-9s %-26s %8s' load request bytes)
for server in "${servers[@]}"; do header+=$(printf ' %12s' "$server"); done
header+=$(printf ' %9s' "hud/nginx")
[[ -n $baseline ]] && header+=$(printf ' %9s' "hud/base")
echo "$header"
for load_setting in $loads; do
  threads=${load_setting%x*}
  connections=${load_setting#*x}
  for request in search page; do
    declare -A rates=() cpus=()
    for _ in $(seq "$rounds"); do
      for server in "${servers[@]}"; do
        measured=$(rate "$threads" "$connections" "${base_url[$server]}$(target "$server" "$request")" \
          "${server_pid[$server]}")
        rates[$server]+="${measured%/*} "
        cpus[$server]+="${measured#*/} "
      done
    done
    label="GET $(target hud "$request")"
    line=$(printf '%-9s %-26s %8s' "-t$threads -c$connections" "$label" "$(stat -c %s "$(expected "$request")")")
    declare -A medians=()
    for server in "${servers[@]}"; do
      medians[$server]=$(tr ' ' '\n' <<<"${rates[$server]}" | grep . | median)
      line+=$(printf ' %12s' "${medians[$server]}")
    done
    line+=$(printf ' %9s' "$(ratio "${medians[hud]}" "${medians[nginx]}")")
    [[ -n $baseline ]] && line+=$(printf ' %9s' "$(ratio "${medians[hud]}" "${medians[baseline]}")")
    echo "$line"
    for server in "${servers[@]}"; do
      echo "  $server rounds: ${rates[$server]}(server CPU per request, us: ${cpus[$server]% }; median $(tr ' ' '\n' <<<"${cpus[$server]}" | grep . | median))"
    done
    echo "  load average: $(load)"
    unset rates cpus medians
  done
done
echo "load average after: $(load)"
