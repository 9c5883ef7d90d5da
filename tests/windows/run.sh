#!/usr/bin/env bash
# The Windows build under Wine: the unit tests, then the console, MCP and HUD suites and a
# killed save against the Linux program (tests/windows/wine_suite.py). Headless, in a prefix
# of its own under build/ that is made once and reused.
# Usage: tests/windows/run.sh <build/windows> <Linux tarnwick-snippet>
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
if [[ ! -f "${1:?the Windows build directory}/tarnwick-snippet.exe" ]]; then
  echo "skip: no Windows program in $1 (scripts/build-windows makes one)"
  exit 77
fi
windows_build=$(cd "${1:?the Windows build directory}" && pwd)
linux_binary=$(cd "$(dirname "${2:?the Linux program}")" && pwd)/$(basename "$2")
export WINEPREFIX="$root/build/wine-prefix" WINEDEBUG=-all
# No display: Wine must not try to open windows.
unset DISPLAY WAYLAND_DISPLAY
if [[ ! -f "$WINEPREFIX/system.reg" ]]; then
  echo "wine: making the prefix $WINEPREFIX" >&2
  # Without Mono and Gecko, which it would offer to install. (Only here: every process
  # started with a DLL override set starts several times slower.)
  WINEDLLOVERRIDES="mscoree,mshtml=" wineboot --init >/dev/null 2>&1
fi
# One wine server for every run below; it goes with the script.
wineserver --persistent=60 </dev/null >/dev/null 2>&1 || true  # Fails when one already runs.
trap 'wineserver --kill >/dev/null 2>&1 || true' EXIT

echo "== unit tests under Wine"
# Tests that need POSIX are not in this build (see TARNWICK_POSIX_ONLY_TESTS).
# Standard input from /dev/null: a Wine process whose parent reads a pipe starts seconds
# slower.
wine "$windows_build/unit_tests.exe" --gtest_brief=1 </dev/null 2>&1 | tr -d '\r'
echo "== console, MCP, HUD, the editor and a killed save under Wine"
python3 "$root/tests/windows/wine_suite.py" "$windows_build/tarnwick-snippet.exe" "$linux_binary" \
  </dev/null
