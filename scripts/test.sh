#!/usr/bin/env bash
# Builds everything and runs every test: the C++ tests (plain, then under
# AddressSanitizer and UndefinedBehaviorSanitizer), then the Python tests
# against the installed extension.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

cmake -S . -B build/cpp -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build build/cpp -j "$jobs"
ctest --test-dir build/cpp --output-on-failure -j "$jobs"

# Any sanitizer report aborts the test that triggered it, failing the run.
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
cmake -S . -B build/sanitize -G Ninja -DCMAKE_BUILD_TYPE=Debug -DWEFTPATCH_SANITIZE=ON
cmake --build build/sanitize -j "$jobs"
ctest --test-dir build/sanitize --output-on-failure -j "$jobs"
unset ASAN_OPTIONS UBSAN_OPTIONS

if [ -n "$(ls src/python/*.cpp 2>/dev/null)" ]; then
  python3 -m pip install --no-build-isolation . 
  (cd tests/python && python3 -m pytest -q .)
fi
