#!/usr/bin/env bash
# Builds everything and runs every test: the C++ tests (plain, then under
# AddressSanitizer and UndefinedBehaviorSanitizer), then the Python tests
# against the installed extension, on this Python and on the newest one the
# machine has.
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

python3 -m pip install --no-build-isolation .
(cd tests/python && python3 -m pytest -q .)

# The module must also build and pass on the newest interpreter the machine
# has (3.13 and later), where deprecated C API is gone.
py_new=""
for candidate in python3.14 python3.13 /root/.pyenv/versions/3.14*/bin/python3 /root/.pyenv/versions/3.13*/bin/python3; do
  # pyenv shims answer `command -v` for versions that are not selected: ask the interpreter itself.
  if "$candidate" -c 'import sys; assert sys.version_info >= (3, 13)' >/dev/null 2>&1; then
    py_new=$("$candidate" -c 'import sys; print(sys.executable)'); break
  fi
done
if [ -n "$py_new" ]; then
  venv=build/venv-newest
  "$py_new" -m venv "$venv"
  "$venv/bin/python" -m pip install -q "scikit-build-core>=0.10" pytest numpy safetensors
  "$venv/bin/python" -m pip install -q .
  (cd tests/python && "../../$venv/bin/python" -W error::DeprecationWarning -m pytest -q .)
else
  echo "no Python 3.13 or newer on this machine: skipping the newest-interpreter run"
fi
