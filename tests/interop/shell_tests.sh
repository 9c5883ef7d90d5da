#!/usr/bin/env bash
# The program among shells and packages: the completion scripts loaded by bash, zsh and fish
# and asked for a subcommand and a snippet id; the pick key bindings, also typed into real
# interactive shells (widget_tests.py); pick driven through a
# pseudo-terminal with a stub fzf, with the numbered list, and with clipboard programs; and
# the Debian package built, listed, unpacked into a scratch root and run.
# Usage: tests/interop/shell_tests.sh BINARY [--no-package]
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
binary=$(realpath "$1")
package=1
[[ "${2:-}" == "--no-package" ]] && package=0

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
passed=0
failed=0
check() {  # check NAME EXPECTED ACTUAL
  if [[ "$2" == "$3" ]]; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    printf 'FAIL %s\n  expected: %q\n  actual:   %q\n' "$1" "$2" "$3"
  fi
}
contains() {  # contains NAME NEEDLE HAYSTACK
  if [[ "$3" == *"$2"* ]]; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    printf 'FAIL %s\n  wanted: %q\n  in:     %q\n' "$1" "$2" "$3"
  fi
}

# The program on PATH under its own name; a vault of the seed snippets of its own.
# Named by full path: some runs below have a PATH that holds nothing but the program.
drive=("$(python3 -c 'import sys; print(sys.executable)')" "$here/drive_pty.py")
mkdir -p "$scratch/bin" "$scratch/home" "$scratch/stubs"
ln -s "$binary" "$scratch/bin/tarnwick-snippet"
export HOME="$scratch/home" PATH="$scratch/bin:$PATH" NO_COLOR=1
unset LOCALAPPDATA CLICOLOR_FORCE
tarnwick-snippet status >/dev/null

echo "== completion scripts"
out=$(bash -c 'source <(tarnwick-snippet completions bash) || exit 1
  complete() { :; }
  ask() { COMP_WORDS=("$@"); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _tarnwick_snippet
          echo "${COMPREPLY[*]}"; }
  ask tarnwick-snippet sh
  ask tarnwick-snippet show seed-d
  ask tarnwick-snippet render --vars a=b seed-g
  ask tarnwick-snippet import --format v
  ask tarnwick-snippet completions ""
  ask tarnwick-snippet rm seed-p
  ask tarnwick-snippet help exp
  ask tarnwick-snippet search --j' 2>&1)
check "bash completes subcommands, ids, choices and options" \
  "show
seed-docker-kill
seed-git-undo
vault vscode
bash zsh fish
seed-py-retry
export
--json" "$out"

if command -v zsh >/dev/null; then
  tarnwick-snippet completions zsh >"$scratch/_tarnwick-snippet"
  zsh -n "$scratch/_tarnwick-snippet"
  check "zsh -n accepts the script" 0 $?
  # zsh's completion functions stand in as recorders of what they are offered.
  out=$(zsh -c 'compdef() { :; }
    _describe() { local name=${@[-1]}; print -rl -- ${(P)name} }
    compadd() { local -a words; while (( $# )); do case $1 in
      -a) shift; words+=(${(P)1}) ;; --) shift; words+=("$@"); break ;; -*) ;; *) words+=$1 ;;
      esac; shift; done; print -r -- "${words[*]}" }
    _files() { print _files }
    source "$1"
    ask() { local -a words; words=("$@"); local CURRENT=$# PREFIX=${@[-1]}; _tarnwick_snippet }
    ask tarnwick-snippet sh | grep "^show:"
    ask tarnwick-snippet show seed-d
    ask tarnwick-snippet export --format ""
    ask tarnwick-snippet import ""' zsh "$scratch/_tarnwick-snippet" 2>&1)
  check "zsh completes subcommands, ids, choices and files" \
    "show:Show one snippet in full, a template with the given variables filled in
seed-docker-kill:Kill Port Conflicts & Free Socket
vault markdown
_files" "$out"
else
  echo "(zsh is not installed: its script is not tried)"
fi

if command -v fish >/dev/null; then
  tarnwick-snippet completions fish >"$scratch/tarnwick-snippet.fish"
  fish -n "$scratch/tarnwick-snippet.fish"
  check "fish -n accepts the script" 0 $?
  out=$(fish -c 'source $argv[1]
    complete -C "tarnwick-snippet sh" | string match -r "^show\t.*"
    complete -C "tarnwick-snippet show seed-d"
    complete -C "tarnwick-snippet completions " | string join " "' "$scratch/tarnwick-snippet.fish" 2>&1)
  check "fish completes subcommands, ids and choices" \
    "show	Show one snippet in full, a template with the given variables filled in
seed-docker-kill	Kill Port Conflicts & Free Socket
bash fish zsh" "$out"
else
  echo "(fish is not installed: its script is not tried)"
fi

echo "== completions typed into interactive shells on a pseudo-terminal"
# A vault of its own: the seeds, one deleted, and snippets an import could bring in, whose
# id would run a command and whose title holds a terminal escape.
typing="$scratch/typing"
mkdir -p "$typing"
python3 - "$typing/hostile.json" <<'VAULT'
import json, sys
def snippet(id, title, language, tags):
    return {"id": id, "title": title, "code": "echo " + id, "language": language, "tags": tags,
            "description": "", "is_template": False, "variables": [], "usage_count": 0,
            "created_at": "2026-01-01T00:00:00+00:00", "updated_at": "2026-01-01T00:00:00+00:00"}
json.dump([snippet("zz$(touch${IFS}PWNED)", "Evil \u001b]0;pwned\u0007 `id` title", "bash",
                   ["it's ok"]),
           snippet("zz-plain", "Plain; rm -rf ~ | cat", "powershell", ["net"])],
          open(sys.argv[1], "w"))
VAULT
(
  cd "$typing" || exit 1
  export HOME="$typing"
  tarnwick-snippet import hostile.json >/dev/null
  tarnwick-snippet delete seed-sql-upsert >/dev/null
  tarnwick-snippet completions bash >setup.bash
  tarnwick-snippet completions zsh >setup.zsh
  tarnwick-snippet completions fish >setup.fish
)
keys_in() {  # keys_in SHELL KEYS...: what the terminal showed
  (cd "$typing" && HOME="$typing" python3 "$here/keys_in_shell.py" "$1" "setup.$1" "${@:2}")
}
# Ctrl-A, then printf in front of the line: Enter prints each word as the shell read it.
show_words='\x01printf "<%s>\\n" '
for shell in bash zsh fish; do
  if ! command -v "$shell" >/dev/null; then
    echo "($shell is not installed: it is not tried)"
    continue
  fi
  listing=$(keys_in "$shell" 'tarnwick-snippet show seed-' '\t' '\t')
  # bash and zsh write "id  -- title", fish "id  (title)".
  contains "$shell lists ids with their titles" "seed-docker-kill -- Kill Port Conflicts" \
    "$(printf '%s' "$listing" | sed -E 's/ +(-- |\()/ -- /g')"
  contains "$shell lists every seed id" "seed-py-retry" "$listing"
  listing=$(keys_in "$shell" 'tarnwick-snippet sync ' '\t' '\t')
  contains "$shell completes sync init" "init" "$listing"
  contains "$shell completes sync status" "status" "$listing"
  listing=$(keys_in "$shell" 'tarnwick-snippet search -l ' '\t' '\t')
  for language in bash http powershell python; do
    contains "$shell offers the vault's language $language" "$language" "$listing"
  done
  listing=$(keys_in "$shell" 'tarnwick-snippet list --tag it' '\t' "$show_words" '\r')
  contains "$shell completes a tag with a quote and a space as one word" "<it's ok>" "$listing"
  listing=$(keys_in "$shell" 'tarnwick-snippet restore seed' '\t' "$show_words" '\r')
  contains "$shell completes restore with the deleted id" "<seed-sql-upsert>" "$listing"
  listing=$(keys_in "$shell" 'tarnwick-snippet show zz' '\t' '\t')
  # The title's escape is shown, not sent: as an OSC it would have swallowed "pwned".
  contains "$shell shows a hostile title's escape as text" "pwned" "$listing"
  listing=$(keys_in "$shell" 'tarnwick-snippet show zz\\$' '\t' "$show_words" '\r')
  contains "$shell puts a hostile id on the line as one literal word" \
    '<zz$(touch${IFS}PWNED)>' "$listing"
  check "$shell ran nothing from the id" "" "$(ls "$typing" | grep PWNED)"
  keys_in "$shell" "echo 'saved from $shell' | tr a-z A-Z\\r" \
    'tarnwick-snippet-prev --tags prev\r' "Previous $shell\\r" >/dev/null
  check "tarnwick-snippet-prev in $shell saves the command before it" \
    "echo 'saved from $shell' | tr a-z A-Z" \
    "$(HOME="$typing" tarnwick-snippet search "Previous $shell" --json | python3 -c \
      'import json,sys; print(json.load(sys.stdin)[0]["code"])')"
done

echo "== add in the editor on a terminal"
cat >"$scratch/editor" <<'EDITOR'
#!/bin/sh
# Types the code on the empty line under the form's separator, as a person would.
sed -i '$ s/^$/du -sh * | sort -h/' "$1"
EDITOR
chmod +x "$scratch/editor"
EDITOR="$scratch/editor" VISUAL= HOME="$typing" "${drive[@]}" "$scratch/add.out" -- \
  tarnwick-snippet add -t "Sizes here" -l sh --tags disk
check "add -t without -c on a terminal opens the editor" 0 $?
contains "add from the editor confirms" "SUCCESS: Added snippet 'Sizes here' [sh]" \
  "$(cat "$scratch/add.out")"
check "add from the editor stores the code typed under the title given" \
  '["Sizes here","sh",["disk"],"du -sh * | sort -h"]' \
  "$(HOME="$typing" tarnwick-snippet search "Sizes here" --json | python3 -c \
    'import json,sys; s=json.load(sys.stdin)[0]; print(json.dumps([s["title"],s["language"],s["tags"],s["code"]],separators=(",",":")))')"
printf '#!/bin/sh\nexit 3\n' >"$scratch/failing-editor"
chmod +x "$scratch/failing-editor"
EDITOR="$scratch/failing-editor" HOME="$typing" "${drive[@]}" "$scratch/add-failed.out" -- \
  tarnwick-snippet add -t "Never"
check "a failing editor adds nothing" "1:[]" \
  "$?:$(HOME="$typing" tarnwick-snippet search Never --json)"
echo "== hostile ids completed in interactive shells on a pseudo-terminal"
# Ids that a shell would run if the completion put them on the line as they stand; each
# is completed from a prefix of its own and the line is run. The id must reach the program
# as one word, whole (show prints the snippet's code), and no PWNED file may appear.
hostile_home="$scratch/hostile-home"
mkdir -p "$hostile_home/.tarnwick_snippet_studio" "$scratch/hostile-cwd"
python3 - "$hostile_home/.tarnwick_snippet_studio/vault.json" <<'PY'
import json, sys
ids = ["h1$(touch${IFS}PWNED)", "h2`touch${IFS}PWNED`", "h3;touch${IFS}PWNED",
       "h4|touch${IFS}PWNED", "h5'$(touch${IFS}PWNED)'", "h6\"$(touch${IFS}PWNED)\"",
       "h7&touch${IFS}PWNED&", "h8 $(touch PWNED)", "h9\n$(touch${IFS}PWNED)"]
snippets = [{"id": i, "title": "hostile %d" % n, "code": "code-of-h%d" % n, "language": "bash",
             "tags": [], "description": "", "is_template": False, "variables": [],
             "usage_count": 0, "created_at": "2024-01-01T00:00:00Z",
             "updated_at": "2024-01-01T00:00:00Z"} for n, i in enumerate(ids, 1)]
open(sys.argv[1], "w").write(json.dumps(snippets, indent=2))
PY
typed=$(for n in 1 2 3 4 5 6 7 8 9; do printf 'tarnwick-snippet show h%s\t\n' "$n"; done)
type_in() {  # type_in NAME SETUP SHELL...: the hostile lines typed after SETUP
  local name=$1 setup=$2
  shift 2
  rm -f "$scratch/hostile-cwd/PWNED"
  (cd "$scratch/hostile-cwd" && printf '%s\n%s\n' "$setup" "$typed" |
    HOME="$hostile_home" "$(python3 -c 'import sys; print(sys.executable)')" \
      "$here/type_in_shell.py" "$scratch/$name.screen" "READY> " -- "$@")
  check "$name: every line ran" 0 $?
  check "$name: no id ran as a command" "" "$(ls "$scratch/hostile-cwd")"
  local screen n
  screen=$(cat "$scratch/$name.screen")
  for n in 1 2 3 4 5 6 7; do
    contains "$name: the id h$n reached show whole" "code-of-h$n" "$screen"
  done
}
type_in bash "PS1='READY> '; source <(tarnwick-snippet completions bash)" \
  bash --norc --noprofile -i
if command -v zsh >/dev/null; then
  type_in zsh "PS1='READY> '; autoload -Uz compinit; compinit -u; source <(tarnwick-snippet completions zsh)" \
    zsh -f -i
fi
if command -v fish >/dev/null; then
  type_in fish "function fish_prompt; echo -n 'READY> '; end; tarnwick-snippet completions fish | source" \
    fish --no-config -i
fi

echo "== pick key bindings"
# A stand-in program whose pick prints a fixed command.
cat >"$scratch/stubs/tarnwick-snippet" <<'STUB'
#!/bin/sh
[ "$1" = pick ] && printf 'echo picked\n'
STUB
chmod +x "$scratch/stubs/tarnwick-snippet"
tarnwick-snippet completions bash --widget >"$scratch/widget.bash"
out=$(PATH="$scratch/stubs:$PATH" bash -c 'source "$1" 2>/dev/null
  READLINE_LINE="ls  -l"; READLINE_POINT=3; _tarnwick_snippet_pick
  echo "$READLINE_LINE|$READLINE_POINT"' bash "$scratch/widget.bash")
check "the bash binding inserts at the cursor" "ls echo picked -l|14" "$out"
if command -v zsh >/dev/null; then
  tarnwick-snippet completions zsh --widget >"$scratch/widget.zsh"
  zsh -n "$scratch/widget.zsh"
  check "zsh -n accepts the binding" 0 $?
fi
if command -v fish >/dev/null; then
  tarnwick-snippet completions fish --widget >"$scratch/widget.fish"
  fish -n "$scratch/widget.fish"
  check "fish -n accepts the binding" 0 $?
fi

echo "== pick on a pseudo-terminal"
uses() {
  tarnwick-snippet list --json | python3 -c \
    "import json,sys; print([s['usage_count'] for s in json.load(sys.stdin) if s['id']==sys.argv[1]][0])" "$1"
}
# A stub fzf: records its arguments and input, and prints the line of the title asked for
# (or, with FZF_EXIT, ends as a cancelled fzf does).
mkdir -p "$scratch/fzf"
cat >"$scratch/fzf/fzf" <<'STUB'
#!/bin/sh
printf '%s\n' "$@" >"$FZF_LOG.args"
cat >"$FZF_LOG.input"
[ -n "${FZF_EXIT:-}" ] && exit "$FZF_EXIT"
awk -F '\t' -v title="$FZF_PICK" 'index($2, title) == 1 { print; exit }' "$FZF_LOG.input"
STUB
chmod +x "$scratch/fzf/fzf"
before=$(uses seed-docker-kill)
FZF_LOG="$scratch/fzf-run" FZF_PICK="Kill Port" PATH="$scratch/fzf:$PATH" \
  "${drive[@]}" "$scratch/pick.out" "port: " 8080 -- tarnwick-snippet pick
check "pick with fzf exits 0" 0 $?
check "pick with fzf prints the rendered code" "tarnwick-container kill 8080" "$(cat "$scratch/pick.out")"
contains "fzf previews the code" "--preview=printf '%b' {3}" "$(cat "$scratch/fzf-run.args")"
contains "fzf is given every snippet" \
  "Kill Port Conflicts & Free Socket  [BASH]	tarnwick-container kill {{port}}" \
  "$(cat "$scratch/fzf-run.input")"
check "pick counts a use" "$((before + 1))" "$(uses seed-docker-kill)"

FZF_LOG="$scratch/fzf-cancel" FZF_EXIT=130 PATH="$scratch/fzf:$PATH" \
  "${drive[@]}" "$scratch/cancel.out" -- tarnwick-snippet pick
check "a cancelled fzf picks nothing" "1:" "$?:$(cat "$scratch/cancel.out")"

# Without fzf: the numbered list on the terminal. PATH holds the program alone.
mkdir -p "$scratch/only"
ln -s "$binary" "$scratch/only/tarnwick-snippet"
PATH="$scratch/only" "${drive[@]}" "$scratch/list.out" "Pick a snippet (1-1): " 7 \
  "Type a number from 1 to 1" 1 "port: " 9090 -- tarnwick-snippet pick docker
check "the numbered list asks again, then picks" "0:tarnwick-container kill 9090" \
  "$?:$(cat "$scratch/list.out")"
PATH="$scratch/only" "${drive[@]}" "$scratch/fuzzy.out" "Pick a snippet (1-1): " 1 \
  "port: " 1 -- tarnwick-snippet pick dockr
check "without fzf a mistyped query still finds the snippet" "0:tarnwick-container kill 1" \
  "$?:$(cat "$scratch/fuzzy.out")"
PATH="$scratch/only" "${drive[@]}" "$scratch/narrow.out" "Pick a snippet (1-5): " "kil prot" \
  "Pick a snippet (1-1): " 1 "port: " 2 -- tarnwick-snippet pick
check "words typed at the numbered list narrow it forgivingly" "0:tarnwick-container kill 2" \
  "$?:$(cat "$scratch/narrow.out")"

# --copy: a stub xclip keeps what it is given; without any clipboard program pick says so.
mkdir -p "$scratch/clip"
cat >"$scratch/clip/xclip" <<STUB
#!/bin/sh
printf '%s\n' "\$*" >"\$CLIP_LOG.args"
exec $(command -v cat) >"\$CLIP_LOG"
STUB
chmod +x "$scratch/clip/xclip"
CLIP_LOG="$scratch/clipboard" PATH="$scratch/only:$scratch/clip" "${drive[@]}" \
  "$scratch/copy.out" "Pick a snippet (1-1): " 1 "port: " 1 -- /bin/sh -c \
  'exec tarnwick-snippet pick docker --copy 2>"$0"' "$scratch/copy.err"
check "--copy prints the code" "0:tarnwick-container kill 1" "$?:$(cat "$scratch/copy.out")"
check "--copy gives xclip the code" "tarnwick-container kill 1" "$(cat "$scratch/clipboard")"
check "--copy asks for the clipboard selection" "-selection clipboard -in" \
  "$(cat "$scratch/clipboard.args")"
check "--copy says which program copied" "Copied to the clipboard with xclip." \
  "$(cat "$scratch/copy.err")"
PATH="$scratch/only" "${drive[@]}" "$scratch/nocopy.out" "Pick a snippet (1-1): " 1 \
  "port: " 2 -- /bin/sh -c 'exec tarnwick-snippet pick docker --copy 2>"$0"' "$scratch/nocopy.err"
check "--copy without a clipboard program still prints" "0:tarnwick-container kill 2" \
  "$?:$(cat "$scratch/nocopy.out")"
contains "--copy without a clipboard program says so" \
  "no clipboard program found (wl-copy, xclip or xsel); nothing was copied" \
  "$(cat "$scratch/nocopy.err")"

echo "== show and pick with defaults, unfilled placeholders and values from files"
export HOME="$scratch/widget-home"
kube=$(tarnwick-snippet add -t "Kube logs" \
  -c 'kubectl logs -f {{pod}} -c {{container=app}} -n {{ns=prod}}' | sed -n 's/^ID: //p')
out=$(tarnwick-snippet show "$kube" -v pod=web-7f9 | sh -c 'cat; echo "[ran]"')
check "show fills the defaults into a pipe" "kubectl logs -f web-7f9 -c app -n prod
[ran]" "$out"
out=$(tarnwick-snippet show "$kube" -v ns=dev 2>"$scratch/unfilled.err" | wc -c)
check "show prints nothing into a pipe while a placeholder lacks a value" "1:0" \
  "${PIPESTATUS[0]}:$out"
contains "show names the unfilled placeholders on stderr" \
  "unfilled placeholders without a default: pod" "$(cat "$scratch/unfilled.err")"
tarnwick-snippet show "$kube" -v pod >/dev/null 2>&1
check "show -v without = is a usage error" 2 $?
printf 'line one\n  line two\n' >"$scratch/pod.txt"
check "show -v NAME=@FILE reads the value" "kubectl logs -f line one
  line two -c app -n prod" "$(tarnwick-snippet show "$kube" -v pod=@"$scratch/pod.txt")"
PATH="$scratch/only" "${drive[@]}" "$scratch/atfile.out" "Pick a snippet (1-1): " 1 "ns: " "" -- \
  tarnwick-snippet pick kube -v pod=@"$scratch/pod.txt" -v container=@@c
check "pick asks only for what -v did not give" "0:kubectl logs -f line one
  line two -c @c -n prod" "$?:$(cat "$scratch/atfile.out")"
export HOME="$scratch/home"

echo "== pick key bindings in interactive shells on a pseudo-terminal"
# A vault of its own: the seed templates and the one with defaults above.
HOME="$scratch/widget-home" "${drive[0]}" "$here/widget_tests.py" "$scratch/only"
check "the key bindings type like a prompt in bash, zsh and fish" 0 $?

echo "== the look for credentials, asked on a terminal"
secret_home="$scratch/secret-home"
mkdir -p "$secret_home"
HOME="$secret_home" tarnwick-snippet add -t "CI token" \
  -c "export T=ghp_0123456789abcdefghijABCDEFGHIJ012345" >/dev/null
HOME="$secret_home" "${drive[@]}" "$scratch/secret-no.out" "in clear text anyway? [y/N] " n \
  -- tarnwick-snippet export "$scratch/secret-no.json"
check "a no on the terminal refuses the export" 1 "$?"
check "nothing was written" no "$([[ -e "$scratch/secret-no.json" ]] && echo yes || echo no)"
HOME="$secret_home" "${drive[@]}" "$scratch/secret-yes.out" "in clear text anyway? [y/N] " y \
  -- tarnwick-snippet export "$scratch/secret-yes.json"
check "a yes lets the export go" 0 "$?"
HOME="$secret_home" tarnwick-snippet export "$scratch/secret-again.json" </dev/null >/dev/null 2>&1
check "a reviewed snippet is not asked about again" 0 "$?"
HOME="$secret_home" tarnwick-snippet edit "$(HOME="$secret_home" tarnwick-snippet search "CI token" --json |
  python3 -c 'import json,sys; print(json.load(sys.stdin)[0]["id"])')" -c "T=ghp_9876543210abcdefghijABCDEFGHIJ012345" >/dev/null
HOME="$secret_home" tarnwick-snippet export "$scratch/secret-changed.json" </dev/null >/dev/null 2>&1
check "a changed text is asked about again" 1 "$?"

if ((package)); then
  echo "== the Debian package"
  deb=$("$root/scripts/package" "$scratch/deb" | tail -n 1)
  check "scripts/package names a .deb" "tarnwick-snippet_1.0.0_$(dpkg --print-architecture).deb" \
    "$(basename "$deb")"
  listing=$(dpkg-deb -c "$deb" | awk '{print $6}')
  for file in ./usr/bin/tarnwick-snippet ./usr/share/man/man1/tarnwick-snippet.1 \
      ./usr/share/bash-completion/completions/tarnwick-snippet \
      ./usr/share/zsh/vendor-completions/_tarnwick-snippet \
      ./usr/share/fish/vendor_completions.d/tarnwick-snippet.fish; do
    contains "the package holds $file" "$file" "$listing"
  done
  contains "dependencies come from the linked libraries" "libtomlplusplus" \
    "$(dpkg-deb -f "$deb" Depends)"
  dpkg -x "$deb" "$scratch/root"
  check "the packaged binary runs" "tarnwick-snippet 1.0.0" \
    "$("$scratch/root/usr/bin/tarnwick-snippet" --version)"
  contains "the packaged man page lists import" "import" \
    "$(cat "$scratch/root/usr/share/man/man1/tarnwick-snippet.1")"
  printf '[[snippets]]\ndescription = "from pet"\ncommand = "ls <dir=.>"\n' >"$scratch/pet.toml"
  contains "the packaged binary imports" "Added: 1, skipped: 0" \
    "$(HOME="$scratch/packaged-home" "$scratch/root/usr/bin/tarnwick-snippet" import "$scratch/pet.toml")"
fi

echo "$passed passed, $failed failed"
((failed == 0))
