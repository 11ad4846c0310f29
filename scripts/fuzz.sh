#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan+UBSan on all code) into
# build/fuzz and runs one of them.
#   scripts/fuzz.sh [target] [seconds]     default: wire_decode_fuzz 60
#   (targets: every fuzz/*_fuzz.cpp, e.g. dns_message_fuzz; webrtc_peer_fuzz
#   brings a real DTLS and SCTP session up for every input: about 100 runs/s)
# The seed corpus fuzz/corpus/<name>/ (target name without _fuzz) is copied to
# build/fuzz/corpus/<name>/, which keeps what the run finds; crashes land in
# build/fuzz/artifacts/.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
target="${1:-wire_decode_fuzz}"
seconds="${2:-60}"
name="${target%_fuzz}"

bash scripts/setup.sh
san="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTERVIN_FUZZ=ON -DTERVIN_BENCH=OFF \
  -DCMAKE_C_FLAGS="$san" -DCMAKE_CXX_FLAGS="$san" >/dev/null
cmake --build build/fuzz -j 6 --target "$target"

corpus="build/fuzz/corpus/$name"
mkdir -p "$corpus" build/fuzz/artifacts
if [ -d "fuzz/corpus/$name" ]; then
  cp -n "fuzz/corpus/$name"/* "$corpus"/ 2>/dev/null || true
fi
ASAN_OPTIONS="detect_leaks=1:abort_on_error=1" UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
  "build/fuzz/fuzz/$target" -max_total_time="$seconds" -print_final_stats=1 \
  -artifact_prefix=build/fuzz/artifacts/ "$corpus"
