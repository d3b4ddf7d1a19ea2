#!/bin/sh
# Makes the virtual environment of the peer benchmark (build/peers-venv by
# default) and installs the peer inference libraries from PyPI into it, one
# at a time, so that a peer that cannot be installed only drops that peer.
# The environment sees Debian's packages (--system-site-packages): numpy and
# protobuf come from there, and numpy is held below 2 so that no wheel pulls
# in a numpy that Debian's torch cannot load.
#
#   bench/peers/setup.sh [VENV_DIR]
set -u
root=$(cd "$(dirname "$0")/../.." && pwd)
venv=${1:-$root/build/peers-venv}

if [ ! -x "$venv/bin/python" ]; then
  /usr/bin/python3 -m venv --system-site-packages "$venv" || {
    echo "setup: cannot make the virtual environment $venv" >&2
    exit 1
  }
fi
numpy_version=$("$venv/bin/python" -c 'import numpy; print(numpy.__version__)')
constraints="$venv/constraints.txt"
echo "numpy==$numpy_version" > "$constraints"

status=0
for package in openvino onnxruntime; do
  if "$venv/bin/python" -m pip install --quiet --disable-pip-version-check \
      -c "$constraints" "$package"; then
    echo "setup: $package installed"
  else
    echo "setup: $package could not be installed; the benchmark skips it" >&2
    status=2
  fi
done
"$venv/bin/python" -m pip list --disable-pip-version-check 2>/dev/null |
  grep -Ei '^(openvino|onnxruntime|numpy) ' || true
exit $status
