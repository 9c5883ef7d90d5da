#!/usr/bin/env bash
# Operating-system failures while a vault that is perfectly good is opened (made to fail
# with strace, and by a real shortage of descriptors under prlimit). Each one must fail the
# command with "ERROR: could not ... the vault: <file>: <system text>" on stderr and status
# 1, with nothing on stdout, and must leave the data directory as it was: the vault's bytes
# unchanged, nothing renamed aside, no example snippets written. An error of the system is
# never a reason to think the vault unreadable.
#
# Usage: tests/fault/load_faults.sh path/to/tarnwick-snippet
set -euo pipefail

binary=$(realpath "${1:?usage: load_faults.sh path/to/tarnwick-snippet}")
work=$(mktemp -d "${TMPDIR:-/tmp}/tarnwick-load-faults.XXXXXX")
trap '[[ -n "${TARNWICK_KEEP_FAULT_DIR:-}" ]] && echo "kept $work" || rm -rf "$work"' EXIT
# shellcheck source=tests/fault/common.sh
source "$(dirname "$0")/common.sh"

# A good vault: the seed set and one snippet of the user's.
template="$work/template"
mkdir -p "$template"
run "$template" add -t Mine -c 'echo mine' >/dev/null
dir_of() { echo "$1/.tarnwick_snippet_studio"; }

# The number of the call, among the calls of `syscall`, that is the `nth` one whose trace
# line matches `pattern` (strace counts injections among all calls of the syscall).
call_number() {
  local trace=$1 syscall=$2 pattern=$3 nth=$4
  awk -v syscall="$syscall" -v pattern="$pattern" -v nth="$nth" '
    $2 ~ "^" syscall "\\(" && $0 !~ /resumed>/ {
      count[$1]++
      if ($0 ~ pattern && ++seen == nth) { print count[$1]; exit }
    }' "$trace"
}

# Runs the command in a copy of the template and checks the outcome against `expected`,
# the text after "ERROR: " with DIR standing for the data directory.
check_failure() {
  local name=$1 home=$2 expected=$3 status=$4 out=$5 err=$6
  local dir
  dir=$(dir_of "$home")
  expected=${expected//DIR/$dir}
  [[ "$status" == 1 ]] || fail "$name" "exited with $status, expected 1"
  [[ ! -s "$out" ]] || fail "$name" "wrote to stdout: $(head -c 200 "$out")"
  # An expected text that starts with "~" is an extended regular expression.
  if [[ "$expected" == "~"* ]]; then
    [[ "$(cat "$err")" =~ ^ERROR:\ ${expected#\~}$ ]] ||
      fail "$name" "stderr: $(head -c 300 "$err"), expected: ERROR: ${expected#\~}"
  else
    [[ "$(cat "$err")" == "ERROR: $expected" ]] ||
      fail "$name" "stderr: $(head -c 300 "$err"), expected: ERROR: $expected"
  fi
  cmp -s "$(dir_of "$template")/vault.json" "$dir/vault.json" ||
    fail "$name" "the vault's bytes changed"
  local listing
  listing=$(ls -A "$dir" | tr '\n' ' ')
  [[ "$listing" == "journal.jsonl vault.json vault.json.lock " ]] ||
    fail "$name" "the data directory holds: $listing"
}

# One row: make the `nth` call of `syscall` whose trace line matches `pattern` fail.
fault_row() {
  local name=$1 syscall=$2 pattern=$3 nth=$4 errno=$5 expected=$6
  shift 6
  local args=("$@")
  local row="$work/row-$((++rows))" failures_before=$failures
  mkdir -p "$row"
  cp -a "$template" "$row/dry"
  cp -a "$template" "$row/home"
  wrap=(strace -f -qq -y -e trace="$syscall" -o "$row/dry.trace")
  run "$row/dry" "${args[@]}" >/dev/null 2>&1 || true
  local number
  number=$(call_number "$row/dry.trace" "$syscall" "$pattern" "$nth")
  if [[ -z "$number" ]]; then
    fail "$name" "no call $nth of $syscall matching $pattern in a normal run"
    wrap=()
    return
  fi
  wrap=(strace -f -qq -y -e trace="$syscall" -e inject="$syscall:error=$errno:when=$number"
        -o "$row/trace")
  local status=0
  run "$row/home" "${args[@]}" >"$row/out" 2>"$row/err" || status=$?
  wrap=()
  # The part of the pattern before its first comma names the file.
  grep '(INJECTED)' "$row/trace" | grep -Eq "${pattern%%,*}" ||
    fail "$name" "the fault did not hit the intended call: $(grep '(INJECTED)' "$row/trace" | head -c 300)"
  check_failure "$name" "$row/home" "$expected" "$status" "$row/out" "$row/err"
  if ((failures == failures_before)); then echo "ok   $name"; fi
}
rows=0

echo "== load faults ($binary)"
vault='vault\.json"'
lock='vault\.json\.lock"'
# status reads the file through its quick look, a search that finds nothing through the
# full load, and add through the full load with a change after it: each fails the same way.
for command in status search add; do
  args=(status)
  [[ "$command" == search ]] && args=(search no-such-words-anywhere)
  [[ "$command" == add ]] && args=(add -t Never -c 'echo never')
  fault_row "$command: look at vault.json (lstat): ENOMEM" newfstatat "$vault.*AT_SYMLINK_NOFOLLOW" 1 \
    ENOMEM "could not read the vault: DIR/vault.json: Cannot allocate memory" "${args[@]}"
  fault_row "$command: open of the lock file: EMFILE" openat "$lock" 1 EMFILE \
    "could not lock the vault: DIR/vault.json.lock: Too many open files" "${args[@]}"
  fault_row "$command: flock: ENOLCK" flock 'vault\.json\.lock>' 1 ENOLCK \
    "could not lock the vault: DIR/vault.json.lock: No locks available" "${args[@]}"
  fault_row "$command: stat of vault.json: EACCES" newfstatat "$vault, \\{.*\\}, 0\\)" 1 EACCES \
    "could not read the vault: DIR/vault.json: Permission denied" "${args[@]}"
  fault_row "$command: open of vault.json: EMFILE" openat "$vault, O_RDONLY" 1 EMFILE \
    "could not read the vault: DIR/vault.json: Too many open files" "${args[@]}"
  fault_row "$command: open of vault.json: ENFILE" openat "$vault, O_RDONLY" 1 ENFILE \
    "could not read the vault: DIR/vault.json: Too many open files in system" "${args[@]}"
  fault_row "$command: read of vault.json: EIO" pread64 'vault\.json>' 1 EIO \
    "could not read the vault: DIR/vault.json: Input/output error" "${args[@]}"
done
# The change itself takes the lock again after the load.
fault_row "add: the change's lock: EMFILE" openat "$lock" 2 EMFILE \
  "could not lock the vault: DIR/vault.json.lock: Too many open files" add -t Never -c 'echo never'

# A real shortage of descriptors. The
# sanitizers need descriptors of their own to check memory, so these rows run only on a
# binary built without them (the one given, or TARNWICK_PLAIN_BINARY).
plain=${TARNWICK_PLAIN_BINARY:-$binary}
if ldd "$plain" 2>/dev/null | grep -q 'libasan'; then
  echo "skip prlimit rows: $plain is built with the sanitizers (set TARNWICK_PLAIN_BINARY)"
else
  binary=$(realpath "$plain")
  # One descriptor beyond the streams: the lock takes it, the vault cannot be opened.
  # Two: the load holds the vault open and lets the lock go; the change takes the lock
  # again and then has no descriptor left for the save's temporary file.
  limit_row() {
    local name=$1 limit=$2 expected=$3
    shift 3
    local home="$work/limit-$limit" failures_before=$failures status=0
    cp -a "$template" "$home"
    # prlimit runs the binary itself, so the limit holds from its first instruction.
    wrap=(prlimit --nofile="$limit:$limit" --)
    run "$home" "$@" >"$home.out" 2>"$home.err" || status=$?
    wrap=()
    check_failure "$name" "$home" "$expected" "$status" "$home.out" "$home.err"
    if ((failures == failures_before)); then echo "ok   $name"; fi
  }
  limit_row "status under prlimit --nofile=4" 4 \
    "could not read the vault: DIR/vault.json: Too many open files" status
  limit_row "add under prlimit --nofile=5" 5 \
    "~could not save the vault: DIR/vault\\.json\\.tmp-[0-9a-f]+: Too many open files" \
    add -t Never -c 'echo never'
fi

if ((failures > 0)); then
  echo "== load faults: $failures failed checks"
  exit 1
fi
echo "== load faults passed"
