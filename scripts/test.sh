#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test.
#   scripts/test.sh             Release build in build/
#   scripts/test.sh --sanitize  Debug build with AddressSanitizer and UBSan in build-sanitize/
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

dir=build
options=(-DCMAKE_BUILD_TYPE=Release)
if [[ ${1:-} == --sanitize ]]; then
    dir=build-sanitize
    options=(-DCMAKE_BUILD_TYPE=Debug -DKESTRANO_SANITIZE=ON)
    export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:detect_odr_violation=0
    export LSAN_OPTIONS=suppressions=$PWD/tests/lsan.supp:print_suppressions=0
    export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
fi
cmake -S . -B "$dir" -G Ninja -DKESTRANO_WERROR=ON "${options[@]}"
cmake --build "$dir"
ctest --test-dir "$dir" --output-on-failure -j "$(nproc)"
