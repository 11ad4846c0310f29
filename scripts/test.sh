#!/usr/bin/env bash
# Installs what is missing, builds into build/ and runs the whole test suite:
# the native tests, the native tests again under ASan+UBSan (build/asan), then
# the Windows deliverables' tests under wine.
#   --no-sanitize  skip the ASan+UBSan run (a quicker local check)
#   --tsan         also build and run the native tests with ThreadSanitizer (build/tsan)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

sanitize=1 tsan=0
for arg in "$@"; do
  case "$arg" in
    --sanitize) sanitize=1 ;;
    --no-sanitize) sanitize=0 ;;
    --tsan) tsan=1 ;;
    *) echo "usage: scripts/test.sh [--no-sanitize] [--tsan]" >&2; exit 2 ;;
  esac
done

bash scripts/setup.sh
jobs="$(nproc)"

run_native() {  # dir, extra cmake args...
  local dir="$1"; shift
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  # A test that hangs fails after 5 minutes.
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" -L native --timeout 300
}

run_native build
if [ "$sanitize" = 1 ]; then
  ASAN_OPTIONS=detect_leaks=1 run_native build/asan -DTERVIN_SANITIZE=ON -DTERVIN_BENCH=OFF
fi
if [ "$tsan" = 1 ]; then
  run_native build/tsan -DTERVIN_TSAN=ON -DTERVIN_BENCH=OFF
fi
if [ -x scripts/test-windows.sh ]; then
  bash scripts/test-windows.sh
fi
