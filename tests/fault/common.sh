# What the fault suites share; sourced after `binary` is set.
#   fail NAME TEXT   reports a failed check and counts it in $failures;
#   run HOME ARGS…   runs the binary with HOME and nothing else of the environment but PATH,
#                    NO_COLOR and ASAN_OPTIONS, under the wrapper command in the array $wrap.

# LeakSanitizer cannot run under ptrace; the sanitizer build reports leaks elsewhere.
export ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0

# Descriptors inherited from whatever started the suite (a test runner's pipes) would count
# against the descriptor limits the rows set: they are closed first. 255 is bash's own, the
# script it reads.
for fd_path in /proc/$$/fd/*; do
  fd=${fd_path##*/}
  if ((fd > 2 && fd != 255)); then eval "exec $fd>&-" 2>/dev/null || true; fi
done
unset fd fd_path

failures=0
fail() {
  echo "FAIL $1: $2"
  failures=$((failures + 1))
}

wrap=()
run() {
  local home=$1
  shift
  env -i PATH="$PATH" HOME="$home" NO_COLOR=1 ASAN_OPTIONS="$ASAN_OPTIONS" \
    "${wrap[@]}" "$binary" "$@"
}
