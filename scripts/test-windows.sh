#!/usr/bin/env bash
# Cross-builds the Windows deliverables with mingw-w64 into build/windows and
# runs their tests under wine, in a fresh wine prefix of the build's own
# (build/windows/wineprefix). Needs no display and no terminal.
#   TERVIN_JOBS=N               build and test parallelism (default: nproc)
#   TERVIN_KEEP_WINEPREFIX=1    reuse a prefix this script made before
# Test labels: windows (no wine needed), wine (wine, no display) and
# wine-display (wine under Xvfb, run one at a time).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

jobs="${TERVIN_JOBS:-$(nproc)}"
build="$root/build/windows"
wine="$(command -v wine64 || echo /usr/lib/wine/wine64)"
wineserver="$(dirname "$wine")/wineserver"
[ -x "$wineserver" ] || wineserver="$(command -v wineserver || echo /usr/lib/wine/wineserver)"

export WINEPREFIX="$build/wineprefix"
export WINEDEBUG=-all
# No Mono/Gecko installers, no crash debugger, no desktop menu entries.
export WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d;winemenubuilder.exe=d"
unset DISPLAY WAYLAND_DISPLAY
# wine names the prefix's user profile after $USER and maps file names
# through the locale; CI may start us with neither set.
export USER="${USER:-$(id -un)}"
export HOME="${HOME:-$(getent passwd "$(id -u)" | cut -d: -f6)}"
if [ -z "${LC_ALL:-}${LANG:-}" ]; then export LANG=C.UTF-8; fi

started=$(date +%s)
cmake -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

# A persistent wineserver makes each test process start in a fraction of a
# second instead of about two; it is shut down however this script ends.
stop_wine() { "$wineserver" -k >/dev/null 2>&1 || true; }
trap stop_wine EXIT

boot_log="$build/wineboot.log"
make_prefix() {
  # The AeDebug keys make a crashing test exit at once instead of waiting
  # for a debugger.
  local aedebug='HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug'
  timeout 300 "$wine" wineboot -i &&
    timeout 120 "$wine" reg add "$aedebug" /v Debugger /t REG_SZ /d "" /f &&
    timeout 120 "$wine" reg add "$aedebug" /v Auto /t REG_SZ /d 1 /f &&
    touch "$WINEPREFIX/.tervin-ready"
}

boot_pid=""
stop_wine  # one left over from an interrupted run
if [ "${TERVIN_KEEP_WINEPREFIX:-0}" = 1 ] && [ -e "$WINEPREFIX/.tervin-ready" ]; then
  "$wineserver" -p
  # Starts the prefix's background services now, with their output in the
  # log: started by the first test instead, they would hold its output pipe
  # open and stall ctest until the time-out.
  timeout 120 "$wine" wineboot </dev/null >"$boot_log" 2>&1 || true
else
  rm -rf "$WINEPREFIX"
  mkdir -p "$WINEPREFIX"
  "$wineserver" -p
  # The prefix is made while the build runs.
  make_prefix </dev/null >"$boot_log" 2>&1 &
  boot_pid=$!
fi

cmake --build "$build" -j "$jobs"

if [ -n "$boot_pid" ] && ! wait "$boot_pid"; then
  echo "test-windows: making the wine prefix failed:" >&2
  cat "$boot_log" >&2
  exit 1
fi
echo "test-windows: built and prefix ready after $(( $(date +%s) - started )) s"

ctest --test-dir "$build" --output-on-failure -j "$jobs" -LE wine-display --timeout 300 </dev/null

# The listing is taken whole first: grep -q leaving early would end ctest
# with SIGPIPE, which pipefail turns into "no display tests".
display_list="$(ctest --test-dir "$build" -N -L wine-display </dev/null)"
if grep -q '^ *Test *#' <<<"$display_list"; then
  # Display tests share one screen (focus, cursor), so they run one at a
  # time, on a wineserver restarted inside the virtual display so that the
  # prefix's desktop process gets it too.
  stop_wine
  xvfb-run -a -s "-screen 0 1920x1080x24 -nolisten tcp" bash -c '
    set -e
    "$1" -p
    timeout 120 "$2" wineboot >>"$3" 2>&1 </dev/null || true
    ctest --test-dir "$4" --output-on-failure -j 1 -L wine-display --timeout 300 </dev/null
  ' display-tests "$wineserver" "$wine" "$boot_log" "$build"
fi
echo "test-windows: done in $(( $(date +%s) - started )) s"
