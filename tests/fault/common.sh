# What the fault suites share; sourced after `binary` is set.
#   fail NAME TEXT   reports a failed check and counts it in $failures;
#   run HOME ARGS…   runs the binary with HOME and nothing else of the environment but PATH,
#                    NO_COLOR and ASAN_OPTIONS, under the wrapper command in the array $wrap.

# LeakSanitizer cannot run under ptrace; the sanitizer build reports leaks elsewhere.
export ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0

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
