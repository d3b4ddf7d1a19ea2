#!/usr/bin/env bash
# Installs every Debian package (and the Python packages from PyPI) that building
# and testing Torvex needs. Safe to run again; needs root.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  zlib1g-dev libprotobuf-dev protobuf-compiler
  libopenblas-dev libopenblas-pthread-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang
  python3 python3-pip python3-venv
  # The training pipeline (training/), run by Debian's /usr/bin/python3;
  # without OpenBLAS torch falls back to the reference BLAS, ~10x slower.
  python3-torch python3-numpy python3-protobuf python3-tqdm
  python3-matplotlib python3-pytest libopenblas0-pthread
  stockfish fathom
  # PolyGlot (xboard adapter) drives the installed engine in a test; dpkg-dev
  # computes the Debian package's dependencies.
  polyglot dpkg-dev
)

export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${packages[@]}"

# The GPU backend ("cudnn", "cudnn-fp16") needs the CUDA toolkit with cuDNN
# and cuBLAS, which are not Debian packages here: CMake looks for them under
# $CUDA_HOME (default /usr/local/cuda) and leaves the backend out, with one
# configure message, when they are missing.
cuda_home=${CUDA_HOME:-/usr/local/cuda}
if [ -x "$cuda_home/bin/nvcc" ]; then
  echo "CUDA toolkit found in $cuda_home: the GPU backend will be built"
else
  echo "No CUDA toolkit in $cuda_home: the GPU backend will not be built"
fi

# The integration tests drive the engine through an independent UCI client.
if ! python3 -c 'import chess.engine' 2>/dev/null; then
  python3 -m pip install --quiet chess || \
    python3 -m pip install --quiet --break-system-packages chess
fi

# Ray, for the training loop's generate stage on a cluster (--ray): PyPI
# only, so it goes into the project's virtual environment .venv/, which also
# sees Debian's packages (torch, numpy, ...). Training without Ray needs
# none of this: when the environment or Ray cannot be set up, say why and
# go on (the Ray tests then skip).
venv="$(cd "$(dirname "$0")/.." && pwd)/.venv"
if [ ! -x "$venv/bin/python" ] && ! /usr/bin/python3 -m venv --system-site-packages "$venv"; then
  echo "warning: cannot create $venv (python3-venv missing?): --ray will not be available"
elif "$venv/bin/python" -c 'import ray' 2>/dev/null; then
  echo "Ray $("$venv/bin/python" -c 'import ray; print(ray.__version__)') already in $venv"
elif "$venv/bin/python" -m pip install --quiet ray; then
  echo "Ray installed in $venv"
else
  echo "warning: pip could not install ray into $venv: --ray will not be available"
fi
