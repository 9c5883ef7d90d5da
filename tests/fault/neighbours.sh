#!/usr/bin/env bash
# The vault against other users of the same machine, with the real binary:
#   - the files it creates are private whatever the umask (the data directory 0700, the
#     vault and its lock 0600), and a vault whose owner chose its mode keeps it;
#   - with HOME and LOCALAPPDATA unset the vault lives in the shared temporary directory:
#     a data directory planted there by another user (open to all, owned by them, a link,
#     or holding planted links) is refused with the reason, and nothing is read from or
#     written into it; a directory of the user's own is created 0700 and used;
#   - a lock held by another process makes a change fail with a message after the
#     time-out instead of hanging.
#   - a folder remote owned by another user (with a hook planted in it) is refused by
#     sync init, and nothing of it runs.
# The shared-directory rows need root, to act as two other users with setpriv; they are
# skipped otherwise.
#
# Usage: tests/fault/neighbours.sh path/to/tarnwick-snippet
set -euo pipefail

binary=$(realpath "${1:?usage: neighbours.sh path/to/tarnwick-snippet}")
work=$(mktemp -d "${TMPDIR:-/tmp}/tarnwick-neighbours.XXXXXX")
trap '[[ -n "${TARNWICK_KEEP_FAULT_DIR:-}" ]] && echo "kept $work" || rm -rf "$work"' EXIT
chmod 755 "$work"

# shellcheck source=tests/fault/common.sh
source "$(dirname "$0")/common.sh"
mode_of() { stat -c %a "$1"; }
expect_mode() {
  local name=$1 path=$2 want=$3
  [[ "$(mode_of "$path")" == "$want" ]] || fail "$name" "$path has mode $(mode_of "$path"), expected $want"
}

echo "== hostile neighbours ($binary)"

# ---- Modes.
for mask in 022 077 000; do
  name="modes under umask $mask"
  failures_before=$failures
  home="$work/umask-$mask"
  mkdir -p "$home"
  (umask "$mask" && env -i PATH="$PATH" HOME="$home" NO_COLOR=1 "$binary" add -t T -c 'echo t' >/dev/null) ||
    fail "$name" "add failed"
  dir="$home/.tarnwick_snippet_studio"
  expect_mode "$name" "$dir" 700
  expect_mode "$name" "$dir/vault.json" 600
  expect_mode "$name" "$dir/vault.json.lock" 600
  if ((failures == failures_before)); then echo "ok   $name"; fi
done
name="a vault's own mode is kept"
failures_before=$failures
chmod 640 "$work/umask-022/.tarnwick_snippet_studio/vault.json"
env -i PATH="$PATH" HOME="$work/umask-022" NO_COLOR=1 "$binary" add -t U -c 'echo u' >/dev/null ||
  fail "$name" "add failed"
expect_mode "$name" "$work/umask-022/.tarnwick_snippet_studio/vault.json" 640
if ((failures == failures_before)); then echo "ok   $name"; fi

# ---- A lock that another process never lets go.
name="a lock held elsewhere times out with a message"
failures_before=$failures
home="$work/locked"
mkdir -p "$home"
env -i PATH="$PATH" HOME="$home" "$binary" status >/dev/null
dir="$home/.tarnwick_snippet_studio"
cp "$dir/vault.json" "$work/locked-before.json"
flock "$dir/vault.json.lock" sleep 30 &
holder=$!
sleep 0.3
status=0
started=$SECONDS
env -i PATH="$PATH" HOME="$home" NO_COLOR=1 "$binary" add -t Never -c 'echo never' \
  >"$work/locked.out" 2>"$work/locked.err" || status=$?
waited=$((SECONDS - started))
kill "$holder" 2>/dev/null || true
wait "$holder" 2>/dev/null || true
[[ "$status" == 1 ]] || fail "$name" "add exited with $status"
[[ "$(cat "$work/locked.err")" == "ERROR: could not lock the vault: $dir/vault.json.lock: vault is locked by another process" ]] ||
  fail "$name" "stderr: $(cat "$work/locked.err")"
((waited >= 9 && waited <= 20)) || fail "$name" "gave up after $waited s, expected about 10"
cmp -s "$work/locked-before.json" "$dir/vault.json" || fail "$name" "the vault changed"
if ((failures == failures_before)); then echo "ok   $name"; fi

# ---- The shared temporary directory.
if [[ $(id -u) -ne 0 ]] || ! command -v setpriv >/dev/null; then
  echo "skip shared temporary directory rows: they need root and setpriv"
else
  attacker=(setpriv --reuid=65534 --regid=65534 --clear-groups)
  victim=(setpriv --reuid=65533 --regid=65533 --clear-groups)
  shared="$work/shared"
  # Runs the victim's command with HOME and LOCALAPPDATA unset and TMPDIR=$shared.
  as_victim() {
    env -i PATH="$PATH" TMPDIR="$shared" NO_COLOR=1 "${victim[@]}" "$binary" "$@"
  }
  # The victim's own vault elsewhere, which a planted link might point at.
  own="$work/victim-home/.tarnwick_snippet_studio"
  mkdir -p "$own"
  printf '[]' >"$own/vault.json"
  chown -R 65533:65533 "$work/victim-home"
  chmod 700 "$work/victim-home"

  # Each row plants something as the attacker, then runs the victim's `search planted`.
  shared_row() {
    local name=$1 why=$2 plant=$3
    local failures_before=$failures
    rm -rf "$shared"
    mkdir -p "$shared"
    chmod 1777 "$shared"
    "${attacker[@]}" bash -c "$plant" || { fail "$name" "could not plant"; return; }
    local dir="$shared/.tarnwick_snippet_studio"
    local before after
    before=$(find "$shared" -printf '%p %y %m %s %l\n' 2>/dev/null | sort)
    local status=0
    as_victim search planted >"$work/victim.out" 2>"$work/victim.err" || status=$?
    after=$(find "$shared" -printf '%p %y %m %s %l\n' 2>/dev/null | sort)
    [[ "$status" == 1 ]] || fail "$name" "exited with $status"
    [[ ! -s "$work/victim.out" ]] || fail "$name" "answered: $(head -c 200 "$work/victim.out")"
    local expected="ERROR: could not prepare the data directory: $dir: $why; refusing to keep the vault in a shared directory that others can change (set HOME to keep it in your own)"
    [[ "$(cat "$work/victim.err")" == "$expected" ]] || fail "$name" "stderr: $(cat "$work/victim.err")"
    [[ "$before" == "$after" ]] || fail "$name" "the shared directory changed: $(diff <(echo "$before") <(echo "$after") | head -5)"
    [[ "$(cat "$own/vault.json")" == "[]" ]] || fail "$name" "the victim's own vault changed"
    if ((failures == failures_before)); then echo "ok   $name"; fi
  }
  planted_vault='printf "[{\"id\":\"x\",\"title\":\"planted\",\"code\":\"planted\",\"language\":\"bash\",\"tags\":[],\"description\":\"\",\"is_template\":false,\"variables\":[],\"usage_count\":0,\"created_at\":\"t\",\"updated_at\":\"t\"}]" >'
  d='"$TMPDIR"/.tarnwick_snippet_studio'
  shared_row "planted directory open to all, with a vault" "is owned by another user (uid 65534)" \
    "TMPDIR=$shared; mkdir $d && chmod 777 $d && $planted_vault $d/vault.json"
  shared_row "planted private directory" "is owned by another user (uid 65534)" \
    "TMPDIR=$shared; mkdir -m 700 $d"
  shared_row "planted vault link to the victim's own vault" "is owned by another user (uid 65534)" \
    "TMPDIR=$shared; mkdir $d && chmod 777 $d && ln -s $own/vault.json $d/vault.json"
  shared_row "planted lock link" "is owned by another user (uid 65534)" \
    "TMPDIR=$shared; mkdir $d && chmod 777 $d && ln -s $shared/chosen $d/vault.json.lock"
  shared_row "planted link as the data directory" "is a symbolic link" \
    "TMPDIR=$shared; mkdir -m 777 $shared/theirs && ln -s $shared/theirs $d"

  name="the victim's own directory there is made private and used"
  failures_before=$failures
  rm -rf "$shared"
  mkdir -p "$shared"
  chmod 1777 "$shared"
  as_victim add -t Mine -c 'echo mine' >/dev/null 2>"$work/victim.err" || fail "$name" "add failed: $(cat "$work/victim.err")"
  dir="$shared/.tarnwick_snippet_studio"
  expect_mode "$name" "$dir" 700
  expect_mode "$name" "$dir/vault.json" 600
  [[ "$(stat -c %u "$dir")" == 65533 ]] || fail "$name" "the directory is not the victim's"
  grep -q '"title": "Mine"' "$dir/vault.json" || fail "$name" "the snippet was not saved"
  if ((failures == failures_before)); then echo "ok   $name"; fi

  name="the victim's own directory there, left open to others, is refused"
  failures_before=$failures
  chmod 770 "$dir"
  status=0
  as_victim list >/dev/null 2>"$work/victim.err" || status=$?
  [[ "$status" == 1 ]] || fail "$name" "exited with $status"
  grep -q "is writable by group or others" "$work/victim.err" || fail "$name" "stderr: $(cat "$work/victim.err")"
  if ((failures == failures_before)); then echo "ok   $name"; fi

  # A folder remote that another user owns (with a hook that would run as the victim) is
  # refused by sync init, which sets nothing up; git runs nothing of that repository.
  name="a folder remote of another user is refused"
  failures_before=$failures
  theirs="$work/their-remote.git"
  rm -rf "$theirs" "$work/hook-ran"
  mkdir -m 755 "$theirs"
  chown 65534:65534 "$theirs"
  chmod 777 "$work"
  "${attacker[@]}" git init --quiet --bare "$theirs" || fail "$name" "could not plant"
  "${attacker[@]}" bash -c "printf '#!/bin/sh\ntouch $work/hook-ran\n' >$theirs/hooks/post-receive && chmod 755 $theirs/hooks/post-receive"
  status=0
  env -i PATH="$PATH" HOME="$work/victim-home" NO_COLOR=1 "${victim[@]}" "$binary" sync init "$theirs" \
    >"$work/victim.out" 2>"$work/victim.err" || status=$?
  chmod 755 "$work"
  [[ "$status" == 1 ]] || fail "$name" "exited with $status"
  [[ "$(head -n 1 "$work/victim.err")" == "ERROR: the folder remote $theirs is owned by another user (uid 65534); a folder used as a remote must be yours and writable by you alone" ]] ||
    fail "$name" "stderr: $(cat "$work/victim.err")"
  [[ ! -e "$work/hook-ran" ]] || fail "$name" "the other user's hook ran"
  [[ ! -e "$own/sync/clone" ]] || fail "$name" "sync was set up"
  if ((failures == failures_before)); then echo "ok   $name"; fi
fi

if ((failures > 0)); then
  echo "== hostile neighbours: $failures failed checks"
  exit 1
fi
echo "== hostile neighbours passed"
