"""Torvex's training pipeline: from training files to a weights file the
engine plays with. One module per concern, each with a command line
(--help); run everything with Debian's interpreter, /usr/bin/python3, which
has torch, numpy, protobuf, tqdm and matplotlib (scripts/install-deps.sh).

  reader     training files (gzip, 8276-byte records) -> planes and targets
  model      the residual network (classical or SE) in PyTorch
  weights    export to and import from the engine's weights files
  teacher    teacher games with a UCI engine -> training files, through
             build/torvex-makerecords
  train      the trainer
  benchmark  training samples per second

A typical run, from the repository root after building:

  /usr/bin/python3 -m training.teacher --out data/teacher --positions 2000000
  /usr/bin/python3 -m training.reader data/teacher
  /usr/bin/python3 -m training.train --data data/teacher --out nets/6x64.pb.gz \\
      --blocks 6 --filters 64 --steps 20000
  ./build/torvex --backend=blas --weights=nets/6x64.pb.gz
"""
