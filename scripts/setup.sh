#!/usr/bin/env bash
# Installs what the build, the main job and the tests need on a fresh Debian machine.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
apt-get update
apt-get install -y g++ cmake ninja-build pkg-config libzstd-dev libssl-dev libgtest-dev
python3 -m pip install --upgrade "scikit-build-core>=0.10" pytest numpy safetensors
