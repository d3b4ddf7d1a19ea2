"""Torvex's training pipeline: training-file reader, PyTorch model, weights
export and import, teacher-data generator and trainer.

Run with Debian's interpreter, /usr/bin/python3, which has torch, numpy,
protobuf, tqdm and matplotlib (see scripts/install-deps.sh).
"""
