#!/usr/bin/env bash
# Vault saves under failing system calls (made to fail with strace) and on a full disk.
#
# Each row makes one call of the save fail: the temporary file's open, a write (its first
# or a later one), its fsync, or the rename over vault.json. For each row:
#   - `add` reports the failure ("ERROR: could not save the vault: <file>: <system text>" on
#     stderr, status 1, nothing on stdout), and the old vault.json is left byte for byte,
#     with no temporary file beside it;
#   - in an MCP session, save_snippet answers the failure as the tool's error, and the next
#     mutation's save, which succeeds, writes the list without the snippet whose save failed.
# The same checks then run on a real full disk: a 64 KiB tmpfs, where the test may mount one
# (it says so and skips that part where it may not), for the Web HUD too (500 with the error).
#
# Usage: tests/fault/save_faults.sh path/to/tarnwick-snippet
set -euo pipefail

binary=$(realpath "${1:?usage: save_faults.sh path/to/tarnwick-snippet}")
work=$(mktemp -d "${TMPDIR:-/tmp}/tarnwick-faults.XXXXXX")
mounted=()
sudo_umount=0
cleanup() {
  for dir in "${mounted[@]}"; do
    if ((sudo_umount)); then sudo -n umount "$dir"; else umount "$dir"; fi 2>/dev/null || true
  done
  [[ -n "${TARNWICK_KEEP_FAULT_DIR:-}" ]] && echo "kept $work" || rm -rf "$work"
}
trap cleanup EXIT
# shellcheck source=tests/fault/common.sh
source "$(dirname "$0")/common.sh"

vault_dir() { echo "$1/.tarnwick_snippet_studio"; }

# The starting vault: the seed set, a small snippet and a bulky one (about 30 KB of code),
# so that the vault holds more than one write's limit below and deleting the bulky
# snippet makes the next save small.
make_home() {
  local home=$1
  mkdir -p "$home"
  run "$home" status >/dev/null
  run "$home" add -t Kept -c 'echo kept' >/dev/null
  local bulky
  bulky=$(head -c 30000 /dev/zero | tr '\0' 'x')
  run "$home" add -t Bulky -c "$bulky" -l text | sed -n 's/^ID: //p' >"$home/bulky-id"
}

template="$work/template"
make_home "$template"
# The rows start without a history: the journal's line for the bulky snippet alone would
# not fit the full disk below, nor the file-size limit of a row.
rm -f "$(vault_dir "$template")/journal.jsonl"
bulky_id=$(cat "$template/bulky-id")
old_count=$(grep -c '^    "id": ' "$(vault_dir "$template")/vault.json")

session_input() {
  printf '%s\n' \
    '{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"save_snippet","arguments":{"title":"Lost","code":"echo lost","language":"bash"}}}' \
    "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"tools/call\",\"params\":{\"name\":\"delete_snippet\",\"arguments\":{\"id\":\"$bulky_id\"}}}"
}

# Checks of one `add` whose save failed: the failure reported with the system's text, old
# vault intact, no leftovers.
check_add() {
  local name=$1 home=$2 before=$3 output=$4 errors=$5 status=$6 text=$7
  local dir
  dir=$(vault_dir "$home")
  [[ "$status" == 1 ]] || fail "$name" "add exited with $status, expected 1"
  [[ ! -s "$output" ]] || fail "$name" "add wrote to stdout: $(head -c 300 "$output")"
  grep -Eqx "ERROR: could not save the vault: $dir/vault\.json\.tmp-[0-9a-f]+: $text" "$errors" ||
    fail "$name" "add did not report the failure: $(head -c 300 "$errors")"
  cmp -s "$before" "$dir/vault.json" || fail "$name" "add changed vault.json although its save failed"
  if compgen -G "$dir/vault.json.tmp-*" >/dev/null; then
    fail "$name" "add left a temporary file: $(ls "$dir" | tr "\n" " ")"
  fi
}

# Checks of a vault after a failed save of 'Lost' and a successful delete of 'Bulky': the
# later save wrote the list without the snippet whose save was reported as failed.
check_later_save() {
  local name=$1 home=$2
  local dir vault
  dir=$(vault_dir "$home")
  vault="$dir/vault.json"
  local count
  count=$(grep -c '^    "id": ' "$vault" || true)
  [[ "$count" == "$((old_count - 1))" ]] ||
    fail "$name" "the later save wrote $count snippets, expected $((old_count - 1))"
  if grep -qx '    "title": "Lost",' "$vault"; then
    fail "$name" "the later save wrote the snippet 'Lost', whose save was reported as failed"
  fi
  grep -qx '    "title": "Kept",' "$vault" || fail "$name" "the later save lost the snippet 'Kept'"
  if grep -qx '    "title": "Bulky",' "$vault"; then fail "$name" "the delete was not saved"; fi
  [[ "$(tail -c 1 "$vault")" == "]" ]] || fail "$name" "the vault does not end with ]"
  if compgen -G "$dir/vault.json.tmp-*" >/dev/null; then
    fail "$name" "a temporary file was left: $(ls "$dir" | tr "\n" " ")"
  fi
}

# Checks of the MCP session: save_snippet answered the failure as the tool's error, the
# delete succeeded, and its save did not bring the failed snippet back.
check_session() {
  local name=$1 home=$2 output=$3 text=$4
  local dir
  dir=$(vault_dir "$home")
  grep -Eq "^\{\"jsonrpc\":\"2\.0\",\"id\":1,\"error\":\{\"code\":-32603,\"message\":\"could not save the vault: $dir/vault\.json\.tmp-[0-9a-f]+: $text\"\}\}\$" "$output" ||
    fail "$name" "save_snippet did not answer the failure: $(head -c 300 "$output")"
  grep -q "\"id\":2,\"result\":{\"content\":\[{\"text\":\"Snippet '$bulky_id' deleted successfully.\"" \
    "$output" || fail "$name" "delete_snippet did not answer success: $(tail -c 300 "$output")"
  check_later_save "$name" "$home"
}

# The number of the call, among the calls of `syscall` made by the process that saves,
# that is its `nth` call on the temporary file; strace counts injections the same way.
# The trace comes from a dry run of the same command.
temp_call_number() {
  local trace=$1 syscall=$2 nth=$3
  awk -v syscall="$syscall" -v nth="$nth" '
    $2 ~ "^" syscall "\\(" && $0 !~ /resumed>/ {
      count[$1]++
      if ($0 ~ /vault\.json\.tmp-/ && ++seen == nth) { print count[$1]; exit }
    }' "$trace"
}

# One row: make the `nth` call of `syscall` on the temporary file fail with `errno`.
# `limit` (bytes, optional) caps the size of files the binary may write, so that its first
# write of a large vault is short and the save must write again.
fault_row() {
  local name=$1 syscall=$2 errno=$3 text=$4 nth=$5 limit=${6:-}
  local row="$work/$syscall-$errno-$nth" failures_before=$failures
  mkdir -p "$row"
  local base_wrap=()
  [[ -n "$limit" ]] && base_wrap=(prlimit --fsize="$limit" --)

  # Under a file-size limit no save of the whole vault can succeed, and the delete's
  # journal line (the bulky snippet whole) is past the limit too: such a row checks `add`.
  local scenarios=(add session)
  [[ -n "$limit" ]] && scenarios=(add)
  for scenario in "${scenarios[@]}"; do
    local dry="$row/$scenario-dry" home="$row/$scenario"
    cp -a "$template" "$dry"
    cp -a "$template" "$home"
    local args=(add -t Lost -c 'echo lost') input=/dev/null
    if [[ "$scenario" == session ]]; then
      args=(mcp)
      input="$row/session.in"
      session_input >"$input"
    fi

    wrap=(strace -f -qq -y -e trace="$syscall" -o "$row/$scenario-dry.trace" "${base_wrap[@]}")
    run "$dry" "${args[@]}" <"$input" >/dev/null 2>&1 || true
    local number
    number=$(temp_call_number "$row/$scenario-dry.trace" "$syscall" "$nth")
    if [[ -z "$number" ]]; then
      fail "$name" "$scenario: no call $nth of $syscall on the temporary file in a normal run"
      continue
    fi

    cp "$(vault_dir "$home")/vault.json" "$row/$scenario-before.json"
    wrap=(strace -f -qq -y -e trace="$syscall" -e inject="$syscall:error=$errno:when=$number"
          -o "$row/$scenario.trace" "${base_wrap[@]}")
    local status=0
    run "$home" "${args[@]}" <"$input" >"$row/$scenario.out" 2>"$row/$scenario.err" || status=$?
    wrap=()
    if [[ "$scenario" == session ]]; then
      [[ "$status" == 0 ]] || fail "$name" "$scenario exited with $status: $(head -c 300 "$row/$scenario.err")"
      if [[ -s "$row/$scenario.err" ]]; then
        fail "$name" "$scenario wrote to stderr: $(head -c 300 "$row/$scenario.err")"
      fi
    fi

    local injected
    injected=$(grep -c '(INJECTED)' "$row/$scenario.trace" || true)
    if [[ "$injected" != 1 ]] || ! grep '(INJECTED)' "$row/$scenario.trace" | grep -q 'vault\.json\.tmp-'; then
      fail "$name" "$scenario: the fault did not hit exactly the save's call: $(grep '(INJECTED)' "$row/$scenario.trace" | head -c 300)"
      continue
    fi
    if [[ -n "$limit" ]] && ! grep -Eq "^[0-9]+ +write\(.*vault\.json\.tmp-.*\) = $limit\$" "$row/$scenario.trace"; then
      fail "$name" "$scenario: the first write was not cut short at $limit bytes"
    fi

    if [[ "$scenario" == add ]]; then
      check_add "$name" "$home" "$row/add-before.json" "$row/add.out" "$row/add.err" "$status" "$text"
    else
      check_session "$name" "$home" "$row/session.out" "$text"
    fi
  done
  if ((failures == failures_before)); then echo "ok   $name"; fi
}

echo "== save faults ($binary)"
fault_row "open of the temporary file: EMFILE" openat EMFILE "Too many open files" 1
fault_row "first write: ENOSPC" write ENOSPC "No space left on device" 1
fault_row "later write, after a short one: ENOSPC" write ENOSPC "No space left on device" 2 16384
fault_row "fsync of the temporary file: EIO" fsync EIO "Input/output error" 1
fault_row "rename over vault.json: EXDEV" rename EXDEV "Invalid cross-device link" 1
fault_row "rename over vault.json: EACCES" rename EACCES "Permission denied" 1

# A real full disk: the vault's home on a 64 KiB tmpfs that the old vault (about 34 KB)
# fills halfway, so that the second copy does not fit.
full_disk() {
  local name="full disk (64 KiB tmpfs)"
  local home="$work/full-disk" failures_before=$failures
  mkdir -p "$home"
  if ! mount_full_disk "$home"; then
    echo "skip $name: this user may not mount a tmpfs"
    return 0
  fi
  cp -a "$template/." "$home/"
  local dir
  dir=$(vault_dir "$home")
  cp "$dir/vault.json" "$work/full-disk-before.json"
  local status=0
  run "$home" add -t Lost -c 'echo lost' >"$work/full-disk-add.out" 2>"$work/full-disk-add.err" ||
    status=$?
  check_add "$name" "$home" "$work/full-disk-before.json" "$work/full-disk-add.out" \
    "$work/full-disk-add.err" "$status" "No space left on device"
  local session_home="$work/full-disk-session"
  mkdir -p "$session_home"
  mount_full_disk "$session_home" || return 0
  cp -a "$template/." "$session_home/"
  session_input | run "$session_home" mcp >"$work/full-disk-session.out" 2>&1 ||
    fail "$name" "the MCP session exited with $?"
  check_session "$name" "$session_home" "$work/full-disk-session.out" "No space left on device"
  hud_on_full_disk "$name"
  if ((failures == failures_before)); then echo "ok   $name"; fi
}

mount_full_disk() {
  local home=$1
  if mount -t tmpfs -o size=64k tmpfs "$home" 2>/dev/null; then
    mounted+=("$home")
  elif sudo -n mount -t tmpfs -o size=64k,mode=1777 tmpfs "$home" 2>/dev/null; then
    mounted+=("$home")
    sudo_umount=1
  else
    return 1
  fi
}

# The Web HUD on a full disk: the POST whose save fails is answered 500 with the error, the
# DELETE that follows succeeds, and its save does not bring the failed snippet back.
hud_on_full_disk() {
  local name="$1 (Web HUD)"
  local home="$work/full-disk-hud"
  mkdir -p "$home"
  mount_full_disk "$home" || return 0
  cp -a "$template/." "$home/"
  # Started directly (not through `run`), so that $! is the server itself.
  env -i PATH="$PATH" HOME="$home" NO_COLOR=1 ASAN_OPTIONS="$ASAN_OPTIONS" \
    "$binary" ui --port 0 >"$work/hud.out" 2>"$work/hud.err" &
  local pid=$! port=""
  for _ in $(seq 100); do
    port=$(sed -n 's/.*http:\/\/127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/hud.out")
    [[ -n "$port" ]] && break
    sleep 0.05
  done
  if [[ -z "$port" ]]; then
    fail "$name" "the HUD did not start: $(head -c 300 "$work/hud.err")"
    kill "$pid" 2>/dev/null || true
    return
  fi
  local dir
  dir=$(vault_dir "$home")
  local reply
  reply=$(curl -s -w '\n%{http_code}' -H 'Content-Type: application/json' \
    -d '{"title":"Lost","code":"echo lost","language":"bash"}' "http://127.0.0.1:$port/api/snippets")
  grep -Eqx "\{\"error\":\"could not save the vault: $dir/vault\.json\.tmp-[0-9a-f]+: No space left on device\"\}" \
    <<<"$(head -n 1 <<<"$reply")" || fail "$name" "the POST did not answer the failure: $reply"
  [[ "$(tail -n 1 <<<"$reply")" == 500 ]] || fail "$name" "the POST answered $(tail -n 1 <<<"$reply"), expected 500"
  reply=$(curl -s -w '\n%{http_code}' -X DELETE "http://127.0.0.1:$port/api/snippets/$bulky_id")
  [[ "$(tail -n 1 <<<"$reply")" == 200 ]] || fail "$name" "the DELETE answered: $reply"
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  check_later_save "$name" "$home"
}
full_disk

if ((failures > 0)); then
  echo "== save faults: $failures failed checks"
  exit 1
fi
echo "== save faults passed"
