"""training.train with its training batches read in file order instead of
shuffled, for comparing runs: a rank of N reads training files rank,
rank+N, ... in turn (training.data_parallel's share), so when every file
holds exactly one batch, N processes with batch B see at each step the same
positions as one process with batch N*B. test_data_parallel starts this
under torchrun; the rest of the trainer runs unchanged.

It computes in double precision: in single precision the two runs differ by
rounding (about 1e-7), and now and then such a difference puts an activation
on the other side of a ReLU's kink, which changes a gradient by far more
than the tolerance the comparison needs."""
from __future__ import annotations

import sys
from typing import Iterator, Sequence

import torch

from training import train
from training.reader import sequential_batches


class InOrderStream(torch.utils.data.IterableDataset):
    def __init__(self, files: Sequence, batch_size: int, buffer_size: int, seed: int,
                 value_mix: float = 0.0) -> None:
        super().__init__()
        self.files = list(files)
        self.batch_size = batch_size
        self.value_mix = value_mix

    def __iter__(self) -> Iterator:
        while True:
            for batch in sequential_batches(self.files, self.batch_size):
                yield train.to_tensors(batch, self.value_mix)


def double_tensors(*args, **kwargs) -> tuple:
    return tuple(t.double() for t in single_tensors(*args, **kwargs))


single_tensors = train.to_tensors

if __name__ == "__main__":
    torch.set_default_dtype(torch.float64)
    train.to_tensors = double_tensors
    train.TrainingStream = InOrderStream
    sys.exit(train.main(sys.argv[1:]))
