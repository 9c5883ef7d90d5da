#!/usr/bin/env bash
# Runs the official MCP conformance suite (pinned in package-lock.json here) in server mode
# against /mcp of a Web HUD on a fresh vault: every server scenario the suite lists, except
# those not_applicable.txt names with the reason. A scenario that runs and fails, or one the
# suite lists that is neither run nor named there, fails the run.
# Usage: tests/conformance/run.sh BINARY
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
binary=$(realpath "$1")
suite="$here/node_modules/.bin/conformance"

home=$(mktemp -d)
server=
cleanup() {
  if [[ -n "$server" ]]; then kill "$server" 2>/dev/null || true; fi
  rm -rf "$home"
}
trap cleanup EXIT
HOME="$home" "$binary" ui --port 0 >"$home/banner" 2>&1 &
server=$!
url=
for _ in $(seq 100); do
  url=$(grep -ao 'http://127\.0\.0\.1:[0-9]*' "$home/banner" | head -n 1 || true)
  [[ -n "$url" ]] && break
  sleep 0.1
done
if [[ -z "$url" ]]; then
  echo "the Web HUD did not start:" >&2
  cat "$home/banner" >&2
  exit 1
fi

mapfile -t listed < <("$suite" list --server | sed -n 's/^  - //p')
mapfile -t skipped < <(grep -v '^[[:space:]]*\(#\|$\)' "$here/not_applicable.txt" | awk '{print $1}')
for name in "${skipped[@]}"; do
  if ! printf '%s\n' "${listed[@]}" | grep -qxF "$name"; then
    echo "not_applicable.txt names $name, which the suite does not list" >&2
    exit 1
  fi
done

failed=()
ran=0
for scenario in "${listed[@]}"; do
  if printf '%s\n' "${skipped[@]}" | grep -qxF "$scenario"; then continue; fi
  ran=$((ran + 1))
  if ! "$suite" server --url "$url/mcp" --scenario "$scenario" -o "$home/results" \
      >"$home/$scenario.log" 2>&1; then
    failed+=("$scenario")
    echo "FAILED $scenario:" >&2
    grep -a 'FAILURE\|WARNING\|Error' "$home/$scenario.log" >&2 || cat "$home/$scenario.log" >&2
  else
    echo "ok $scenario"
  fi
done
echo "$ran scenarios run, ${#failed[@]} failed, ${#skipped[@]} not applicable"
[[ ${#failed[@]} -eq 0 ]]
