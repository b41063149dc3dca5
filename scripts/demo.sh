#!/usr/bin/env bash
# The main job: builds the project and writes a small patch, then opens it again.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build/cpp -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/cpp -j "$(nproc)" --target patch_demo >/dev/null
./build/cpp/patch_demo "${TMPDIR:-/tmp}/weftpatch-demo.tpatch"
