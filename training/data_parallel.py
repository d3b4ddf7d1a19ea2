"""Data-parallel training for training.train on torch.distributed (gloo,
CPU), when it is started by torchrun on several processes or machines:

  torchrun --nproc_per_node 2 --redirects 1 --tee 1 -m training.train \
      --data ... --out ...
  (or /usr/bin/python3 -m torch.distributed.run ..., same options)

(Debian's torch 1.13 under Python 3.11 cannot parse torchrun's default
"--redirects 0 --tee 0": zero-valued flags are not found by value there.
"--redirects 1 --tee 1" sends each rank's output to a log file and to the
console, which also makes torchrun start.)

One model is trained by all processes ("ranks") together:
  - Every rank starts from the same weights (rank 0's are broadcast) and
    reads its own share of the training files: file i goes to rank
    i mod N. --batch-size is per rank: N ranks train like one process with
    N times the batch.
  - After each backward pass the gradients are summed over the ranks in one
    all-reduce of a flat buffer and divided by N, so every rank applies the
    same update and the weights stay equal without being sent again.
  - Batch normalisation normalises each batch by its mean and variance;
    computed per rank they would be those of a batch N times smaller, and
    the result would differ from one process with the whole batch. The
    batch-norm layers therefore sum their statistics over the ranks (with
    gradients flowing back through that sum): the same statistics, running
    averages and gradients as one process with the whole batch.
  - Rank 0 alone validates, writes checkpoints, weights files, metrics and
    curves. On --resume it reads the checkpoint and sends it to the others,
    so the other machines need no copy of rank 0's files.
  - The training figures of an epoch (losses, samples/s) are summed over
    all ranks.

A rank that dies or stops with an error ends the run: torchrun stops the
others, and the run resumes from the last checkpoint like any other.
With one process (no torchrun, or --nproc_per_node 1) nothing here does
anything and training is exactly the single-process code.
"""
from __future__ import annotations

import os
from dataclasses import dataclass
from typing import Callable, Sequence, TypeVar

import numpy as np
import torch
import torch.distributed as dist
from torch import nn

T = TypeVar("T")

# torchrun options that work around the parsing fault described above.
TORCHRUN_STREAMS = ("--redirects", "1", "--tee", "1")


@dataclass(frozen=True)
class World:
    rank: int = 0
    size: int = 1

    @property
    def main(self) -> bool:
        return self.rank == 0


def setup() -> World:
    """Joins the process group torchrun describes in the environment."""
    size = int(os.environ.get("WORLD_SIZE", "1"))
    if size <= 1:
        return World()
    if not dist.is_initialized():
        dist.init_process_group("gloo")
    return World(dist.get_rank(), dist.get_world_size())


def finish(world: World) -> None:
    if world.size > 1 and dist.is_initialized():
        dist.barrier()
        dist.destroy_process_group()


def share(files: Sequence[T], world: World) -> list[T]:
    """This rank's training files."""
    mine = list(files[world.rank::world.size])
    if not mine:
        raise ValueError(f"{len(files)} training files for {world.size} processes: each "
                         f"process needs at least one")
    return mine


def from_main(load: Callable[[], T], world: World) -> T:
    """`load()` run on rank 0 only, its result sent to every rank."""
    if world.size <= 1:
        return load()
    box = [load() if world.main else None]
    dist.broadcast_object_list(box, src=0)
    return box[0]


class SyncBatchNorm2d(nn.BatchNorm2d):
    """BatchNorm2d with the batch statistics of all ranks together. The
    same parameters and buffers as BatchNorm2d (the weights files and
    checkpoints do not change); in evaluation mode, and without a process
    group, it is BatchNorm2d."""

    def forward(self, x: torch.Tensor) -> torch.Tensor:
        if not self.training or not dist.is_initialized() or dist.get_world_size() == 1:
            return super().forward(x)
        from torch.distributed.nn.functional import all_reduce  # Passes gradients back.

        channels = x.shape[1]
        wide = x.double()  # Sums of squares lose digits in single precision.
        local = torch.cat([wide.sum(dim=(0, 2, 3)), (wide * wide).sum(dim=(0, 2, 3)),
                           wide.new_tensor([x.numel() // channels])])
        total = all_reduce(local)
        count = total[2 * channels]
        mean = total[:channels] / count
        var = total[channels:2 * channels] / count - mean * mean
        with torch.no_grad():
            if self.track_running_stats:
                self.num_batches_tracked += 1
                factor = (self.momentum if self.momentum is not None
                          else 1.0 / float(self.num_batches_tracked))
                unbiased = var * count / max(count.item() - 1, 1)
                self.running_mean.mul_(1 - factor).add_(factor * mean.float())
                self.running_var.mul_(1 - factor).add_(factor * unbiased.float())
        shape = (1, channels, 1, 1)
        y = (x - mean.float().view(shape)) * torch.rsqrt(var.float() + self.eps).view(shape)
        if self.affine:
            y = y * self.weight.view(shape) + self.bias.view(shape)
        return y


def prepare(model: nn.Module, world: World) -> None:
    """Makes the model's batch-norm layers share their statistics and gives
    every rank rank 0's parameters and buffers."""
    if world.size <= 1:
        return
    for module in model.modules():
        if type(module) is nn.BatchNorm2d:
            # Same state, another forward: the module stays a BatchNorm2d
            # for export and checkpoints.
            module.__class__ = SyncBatchNorm2d
    with torch.no_grad():
        for tensor in list(model.parameters()) + list(model.buffers()):
            dist.broadcast(tensor, src=0)


def average_gradients(model: nn.Module, world: World) -> None:
    """Every parameter's gradient becomes the mean over the ranks."""
    if world.size <= 1:
        return
    grads = [p.grad for p in model.parameters() if p.grad is not None]
    flat = torch.cat([g.reshape(-1) for g in grads])
    dist.all_reduce(flat)
    flat /= world.size
    offset = 0
    for g in grads:
        g.copy_(flat[offset:offset + g.numel()].view_as(g))
        offset += g.numel()


def total(sums: np.ndarray, seen: int, world: World) -> tuple[np.ndarray, int]:
    """Loss sums and sample counts of an epoch, over all ranks."""
    if world.size <= 1:
        return sums, seen
    both = torch.from_numpy(np.append(sums, seen).astype(np.float64))
    dist.all_reduce(both)
    values = both.numpy()
    return values[:-1], int(values[-1])


def barrier(world: World) -> None:
    if world.size > 1:
        dist.barrier()
