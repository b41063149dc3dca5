#!/usr/bin/env bash
# The main job: installs the extension, then records a model update as a
# patch, inspects it and applies it back (examples/roundtrip.py).
set -euo pipefail
cd "$(dirname "$0")/.."
python3 -m pip install --no-build-isolation -q .
python3 examples/roundtrip.py
