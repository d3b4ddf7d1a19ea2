#!/usr/bin/env bash
# Installs every Debian package (and the one Python package) that building
# and testing Torvex needs. Safe to run again; needs root.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  zlib1g-dev libprotobuf-dev protobuf-compiler
  libopenblas-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang
  python3 python3-pip
  stockfish fathom
)

export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${packages[@]}"

# The integration tests drive the engine through an independent UCI client.
if ! python3 -c 'import chess.engine' 2>/dev/null; then
  python3 -m pip install --quiet chess || \
    python3 -m pip install --quiet --break-system-packages chess
fi
