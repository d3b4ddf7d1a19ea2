"""Torvex's training pipeline: from training files to a weights file the
engine plays with. One module per concern, each with a command line
(--help); run everything with Debian's interpreter, /usr/bin/python3, which
has torch, numpy, protobuf, tqdm and matplotlib (scripts/install-deps.sh).

  reader     training files (gzip; version-3 records of 8276 bytes, or
             version-4 records of 8288 with the teacher's score) -> planes
             and targets
  model      the residual network (classical or SE) in PyTorch
  weights    export to and import from the engine's weights files
  teacher    teacher games with a UCI engine -> training files, through
             build/torvex-makerecords
  train      the trainer; under torchrun, data-parallel (data_parallel)
  evaluate   weights files scored on the same held-out positions
  loop       generations of self-play, training, gating and promotion in a
             run folder (run_state, generate, gate, progress); with --ray,
             generation on a Ray cluster (ray_games; local_cluster starts
             one on the loopback for tests and benchmarks)
  benchmark  training samples per second
  scale_benchmark  games/hour with and without Ray, samples/s of 1 and 2
             training processes

A typical run, from the repository root after building:

  /usr/bin/python3 -m training.teacher --out data/teacher --positions 2000000
  /usr/bin/python3 -m training.reader data/teacher
  /usr/bin/python3 -m training.train --data data/teacher --out nets/6x64.pb.gz \\
      --blocks 6 --filters 64 --steps 20000
  ./build/torvex --backend=blas --weights=nets/6x64.pb.gz
"""
from __future__ import annotations  # This check must also run on older interpreters.

import importlib.util as _importlib_util
import os as _os
import sys as _sys


# PyTorch's OpenMP threads spin while they wait for work. On a machine whose
# cores are busy with other programs the spinning threads take the cores
# from the working ones and training falls from hundreds of samples per
# second to a handful: 6x64 SE on 7 threads, with twelve busy processes
# beside it, trained at under 17 samples/s spinning and at 183-248 waiting
# passively (training.benchmark --wait-settings; networks/README.md has the
# figures). Passive waiting costs speed when cores are free (about 720
# against 1,170 samples/s at a load of 24), so on a quiet machine
# GOMP_SPINCOUNT=300000, libgomp's own default, is faster. The runtime reads
# these once, when it loads with torch, so the policy is set here, before any
# module of the package imports torch; a policy or spin count given in the
# environment is kept.
if "OMP_WAIT_POLICY" not in _os.environ and "GOMP_SPINCOUNT" not in _os.environ:
    _os.environ["OMP_WAIT_POLICY"] = "PASSIVE"

# The packages every module of the pipeline imports. An interpreter without
# them (the first python3 on PATH may be another one) would otherwise fail
# deep inside a module with a bare ModuleNotFoundError.
REQUIRED_PACKAGES = ("numpy", "torch", "tqdm", "google.protobuf", "matplotlib")
INTERPRETER = "/usr/bin/python3"


def _missing_packages() -> list[str]:
    missing = []
    for name in REQUIRED_PACKAGES:
        try:
            found = _importlib_util.find_spec(name) is not None
        except ModuleNotFoundError:  # The parent package ("google") is missing.
            found = False
        if not found:
            missing.append(name)
    return missing


_missing = _missing_packages()
if _missing:
    _message = (f"Torvex's training code needs {', '.join(_missing)}, which {_sys.executable} "
                f"does not have: run it with {INTERPRETER} (Debian's interpreter, set up by "
                f"scripts/install-deps.sh), e.g. {INTERPRETER} -m training.train --help")
    if _sys.argv[:1] == ["-m"]:
        # Run as `python -m training.X`: one line, no traceback.
        raise SystemExit(f"error: {_message}")
    raise ModuleNotFoundError(_message, name=_missing[0])
