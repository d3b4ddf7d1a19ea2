"""Trains a Torvex network on training files and exports it as a weights
file the engine plays with.

Loss: policy cross-entropy against the visit fractions + value mean squared
error against the value target + L2 on the weights. The value target is the
game outcome, or with --value-target-mix F a mix (1 - F) * outcome + F *
the teacher's expected result on positions that have one (version-4
records); F = 0 is the outcome alone. SGD with Nesterov
momentum; the learning rate warms up linearly, then follows a cosine down to
a small fraction. After every epoch (a fixed number of steps): validation on
held-out game files (policy loss, agreement of the top move with the
target's, value error), a checkpoint, the weights file, a CSV of the
metrics and a PNG of the learning curves. --resume continues from the
checkpoint. Started by torchrun on several processes, all of them train one
model together (training.data_parallel).
"""
from __future__ import annotations

import argparse
import csv
import ctypes
import math
import os
import random
import sys
import time
from dataclasses import asdict, dataclass, replace
from pathlib import Path
from typing import Iterator, Optional, Sequence

import numpy as np
import torch
from torch import nn
from tqdm import tqdm

from training import data_parallel
from training.cli import make_parser
from training.model import NetConfig, TorvexNet, add_shape_arguments, shape_of
from training.reader import (Batch, RecordError, find_training_files, sequential_batches,
                             shuffled_batches, split_files)
from training.weights import WeightsError, load_weights, save_weights

# Below this many held-out games the validation figures are mostly noise:
# the value target has one independent sample per game.
FEW_VALIDATION_GAMES = 20

METRIC_FIELDS = ["epoch", "step", "samples", "learning_rate", "train_policy_loss",
                 "train_value_mse", "train_l2", "val_policy_loss", "val_accuracy",
                 "val_value_mse", "val_value_mae", "samples_per_s", "val_teacher_mse"]


class TrainingError(ValueError):
    """Training cannot go on; the message says why."""


@dataclass
class Metrics:
    policy_loss: float
    accuracy: float
    value_mse: float
    value_mae: float
    # Against the teacher's expected result, over the positions that have
    # one; None when none has.
    teacher_mse: Optional[float] = None


def value_target(batch: Batch, mix: float) -> np.ndarray:
    """(1 - mix) * outcome + mix * teacher value where the position has a
    teacher value; the outcome elsewhere."""
    if mix == 0.0 or batch.teacher is None or batch.has_teacher is None:
        return batch.outcome
    mixed = (1.0 - mix) * batch.outcome + mix * batch.teacher
    return np.where(batch.has_teacher, mixed, batch.outcome).astype(np.float32)


def to_tensors(batch: Batch, value_mix: float = 0.0
               ) -> tuple[torch.Tensor, torch.Tensor, torch.Tensor]:
    """Planes, policy target and value target (see value_target)."""
    return (torch.from_numpy(batch.planes()), torch.from_numpy(batch.policy),
            torch.from_numpy(value_target(batch, value_mix)))


class TrainingStream(torch.utils.data.IterableDataset):
    """Endless shuffled batches; each loader worker reads its own share of
    the files with its own shuffle buffer."""

    def __init__(self, files: Sequence[Path], batch_size: int, buffer_size: int, seed: int,
                 value_mix: float = 0.0) -> None:
        super().__init__()
        self.files = list(files)
        self.batch_size = batch_size
        self.buffer_size = buffer_size
        self.seed = seed
        self.value_mix = value_mix

    def __iter__(self) -> Iterator[tuple[torch.Tensor, torch.Tensor, torch.Tensor]]:
        info = torch.utils.data.get_worker_info()
        files, worker = self.files, 0
        if info is not None and info.num_workers > 1 and len(files) >= info.num_workers:
            files, worker = files[info.id::info.num_workers], info.id
            buffer_size = max(self.buffer_size // info.num_workers, self.batch_size)
        else:
            buffer_size = self.buffer_size
        rng = random.Random(self.seed * 1000 + worker)
        for batch in shuffled_batches(files, self.batch_size, buffer_size, rng):
            yield to_tensors(batch, self.value_mix)


def set_threads(threads: int, blas_threads: int) -> None:
    """PyTorch's own thread count, and OpenBLAS's (Debian's torch calls
    OpenBLAS for its matrix products, and OpenBLAS otherwise starts a thread
    per core of its own: both pools together oversubscribe the machine and
    train several times slower)."""
    torch.set_num_threads(threads)
    try:
        ctypes.CDLL("libopenblas.so.0").openblas_set_num_threads(blas_threads)
    except (OSError, AttributeError):
        pass  # Another BLAS: it keeps its own setting.


def policy_loss(logits: torch.Tensor, target: torch.Tensor) -> torch.Tensor:
    """Cross-entropy of the softmax of the logits against the target shares."""
    return -(target * torch.log_softmax(logits, dim=1)).sum(dim=1).mean()


def l2_term(model: nn.Module) -> torch.Tensor:
    """Half the sum of squares of the convolution and fully connected
    weights (not of biases or batch-norm parameters)."""
    total = torch.zeros(())
    for module in model.modules():
        if isinstance(module, (nn.Conv2d, nn.Linear)):
            total = total + module.weight.pow(2).sum()
    return 0.5 * total


def evaluate(model: TorvexNet, files: Sequence[Path], batch_size: int,
             limit: Optional[int]) -> Optional[Metrics]:
    """Validation metrics over the files (at most `limit` positions)."""
    model.eval()
    sums = np.zeros(4)
    count = 0
    teacher_sum, teacher_count = 0.0, 0
    with torch.no_grad():
        for batch in sequential_batches(files, batch_size, limit):
            planes, target, outcome = to_tensors(batch)
            logits, value = model(planes)
            n = len(batch)
            sums[0] += policy_loss(logits, target).item() * n
            sums[1] += (logits.argmax(1) == target.argmax(1)).float().sum().item()
            sums[2] += (value - outcome).pow(2).sum().item()
            sums[3] += (value - outcome).abs().sum().item()
            count += n
            if batch.has_teacher is not None and batch.has_teacher.any():
                has = torch.from_numpy(batch.has_teacher)
                teacher = torch.from_numpy(batch.teacher)
                teacher_sum += (value[has] - teacher[has]).pow(2).sum().item()
                teacher_count += int(has.sum())
    model.train()
    if count == 0:
        return None
    m = sums / count
    return Metrics(policy_loss=m[0], accuracy=m[1], value_mse=m[2], value_mae=m[3],
                   teacher_mse=teacher_sum / teacher_count if teacher_count else None)


def learning_rate(step: int, total: int, base: float, warmup: int) -> float:
    if step < warmup:
        return base * (step + 1) / warmup
    progress = (step - warmup) / max(1, total - warmup)
    return base * (0.02 + 0.98 * 0.5 * (1 + math.cos(math.pi * min(progress, 1.0))))


def write_metrics(path: Path, rows: list[dict[str, float]]) -> None:
    with open(path, "w", newline="") as out:
        writer = csv.DictWriter(out, fieldnames=METRIC_FIELDS)
        writer.writeheader()
        writer.writerows(rows)


def plot_curves(path: Path, rows: list[dict[str, float]]) -> None:
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    steps = [r["step"] for r in rows]

    def series(key: str) -> list[float]:
        return [float(r[key]) if r.get(key, "") != "" else float("nan") for r in rows]

    figure, axes = plt.subplots(1, 3, figsize=(13, 4))
    for axis, title, keys in (
            (axes[0], "policy loss", ("train_policy_loss", "val_policy_loss")),
            (axes[1], "value MSE", ("train_value_mse", "val_value_mse", "val_teacher_mse")),
            (axes[2], "top-move agreement (validation)", ("val_accuracy",))):
        for key in keys:
            axis.plot(steps, series(key), marker="o", label=key.replace("_", " "))
        axis.set_title(title)
        axis.set_xlabel("step")
        axis.grid(alpha=0.3)
        axis.legend()
    figure.tight_layout()
    figure.savefig(path, dpi=90)
    plt.close(figure)


def save_checkpoint(path: Path, state: dict) -> None:
    temp = path.with_name(path.name + ".part")
    torch.save(state, temp)
    temp.replace(path)


@dataclass
class TrainSettings:
    data: list[Path]
    out: Path
    init: Optional[Path]
    config: NetConfig
    steps: int = 10000
    epoch_steps: int = 1000
    batch_size: int = 256
    lr: float = 0.05
    warmup: int = 250
    momentum: float = 0.9
    l2: float = 1e-4
    value_weight: float = 1.0
    value_mix: float = 0.0  # Share of the teacher's value in the value target.
    # Channels-last tensors: 11-19% more samples/s on Debian's torch 1.13
    # (training.benchmark --layouts contiguous channels-last), same weights.
    channels_last: bool = True
    validation_percent: float = 5.0
    validation_positions: Optional[int] = 50000
    shuffle_buffer: int = 200000
    loader_workers: int = 2
    threads: int = 0  # 0: PyTorch's default (the physical cores).
    blas_threads: int = 1
    seed: int = 1
    resume: bool = False
    progress: bool = True


def train(s: TrainSettings) -> list[dict[str, float]]:
    set_threads(s.threads if s.threads > 0 else torch.get_num_threads(), s.blas_threads)
    tqdm.write(f"{torch.get_num_threads()} threads, OMP_WAIT_POLICY="
               f"{os.environ.get('OMP_WAIT_POLICY', '(unset)')}, GOMP_SPINCOUNT="
               f"{os.environ.get('GOMP_SPINCOUNT', '(unset)')}")
    free = (os.cpu_count() or 1) - os.getloadavg()[0]
    if torch.get_num_threads() > free:
        tqdm.write(f"warning: the load average leaves about {max(free, 0):.0f} free cores for "
                   f"{torch.get_num_threads()} threads; fewer threads (--threads) may train "
                   f"faster")
    torch.manual_seed(s.seed)
    world = data_parallel.setup()
    if not world.main:
        s = replace(s, progress=False)
    files = find_training_files(s.data)
    train_files, val_files = split_files(files, s.validation_percent)
    if not train_files:
        raise RecordError(f"no training files in {', '.join(map(str, s.data))}")
    if not val_files:
        # Too few files for the percentage: hold out one game all the same.
        train_files, val_files = train_files[:-1] or train_files, train_files[-1:]
    tqdm.write(f"{len(train_files)} training files, {len(val_files)} validation files")
    if world.size > 1:
        train_files = data_parallel.share(train_files, world)
        tqdm.write(f"rank {world.rank} of {world.size}: {len(train_files)} training files")
    if len(val_files) < FEW_VALIDATION_GAMES:
        tqdm.write(f"warning: only {len(val_files)} validation game"
                   f"{'s' if len(val_files) != 1 else ''} (fewer than {FEW_VALIDATION_GAMES}): "
                   f"the validation figures mean little; give more games or a larger "
                   f"--validation-percent", file=sys.stderr)

    out = Path(s.out)
    checkpoint = out.with_name(out.name + ".ckpt")
    csv_path = out.with_name(out.name + ".metrics.csv")
    png_path = out.with_name(out.name + ".curves.png")

    if s.init is not None:
        model = load_weights(s.init)
        if model.config != s.config:
            tqdm.write(f"shape taken from {s.init}: {model.config}")
    else:
        model = TorvexNet(s.config)
    optimizer = torch.optim.SGD(model.parameters(), lr=s.lr, momentum=s.momentum, nesterov=True)
    step, rows = 0, []
    if s.resume and data_parallel.from_main(checkpoint.exists, world):
        state = data_parallel.from_main(lambda: torch.load(checkpoint), world)
        model = TorvexNet(NetConfig(**state["config"]))
        model.load_state_dict(state["model"])
        optimizer = torch.optim.SGD(model.parameters(), lr=s.lr, momentum=s.momentum,
                                    nesterov=True)
        optimizer.load_state_dict(state["optimizer"])
        step, rows = state["step"], state["rows"]
        tqdm.write(f"resumed from {checkpoint} at step {step}")
    elif s.resume:
        tqdm.write(f"no checkpoint {checkpoint}: starting afresh")
    model.train()
    if s.channels_last:
        model = model.to(memory_format=torch.channels_last)
    data_parallel.prepare(model, world)
    # The figures are those of all ranks together.
    whole = replace(s, batch_size=s.batch_size * world.size)

    if not rows:
        initial = (evaluate(model, val_files, s.batch_size, s.validation_positions)
                   if world.main else None)
        rows.append(_row(0, 0, whole, 0.0, None, initial, 0.0))

    stream = TrainingStream(train_files, s.batch_size, s.shuffle_buffer, s.seed + step,
                            s.value_mix)
    loader = torch.utils.data.DataLoader(stream, batch_size=None, num_workers=s.loader_workers,
                                         persistent_workers=s.loader_workers > 0)
    batches = iter(loader)
    bar = tqdm(total=s.steps, initial=step, unit="step", disable=not s.progress, smoothing=0.1)
    sums, seen, epoch_start = np.zeros(3), 0, time.monotonic()
    try:
        while step < s.steps:
            planes, target, outcome = next(batches)
            if s.channels_last:
                planes = planes.contiguous(memory_format=torch.channels_last)
            lr = learning_rate(step, s.steps, s.lr, s.warmup)
            for group in optimizer.param_groups:
                group["lr"] = lr
            logits, value = model(planes)
            p_loss = policy_loss(logits, target)
            v_loss = (value - outcome).pow(2).mean()
            l2 = l2_term(model)
            loss = p_loss + s.value_weight * v_loss + s.l2 * l2
            if not torch.isfinite(loss):
                # Stop before the update spoils the network (and before any
                # weights file is written from it).
                raise TrainingError(
                    f"step {step + 1}: the loss is not finite (policy {p_loss.item():.4g}, "
                    f"value {v_loss.item():.4g}, L2 {l2.item():.4g}); try a lower --lr "
                    f"(now {s.lr:g}) or another --init")
            optimizer.zero_grad(set_to_none=True)
            loss.backward()
            data_parallel.average_gradients(model, world)
            optimizer.step()
            step += 1
            n = planes.shape[0]
            sums += np.array([p_loss.item(), v_loss.item(), l2.item()]) * n
            seen += n
            elapsed = time.monotonic() - epoch_start
            bar.update(1)
            bar.set_postfix(samples_s=f"{seen / max(elapsed, 1e-9):.0f}",
                            policy=f"{sums[0] / seen:.3f}", value=f"{sums[1] / seen:.3f}")
            if step % s.epoch_steps == 0 or step == s.steps:
                sums, seen = data_parallel.total(sums, seen, world)
                metrics = (evaluate(model, val_files, s.batch_size, s.validation_positions)
                           if world.main else None)
                rows.append(_row(len(rows), step, whole, lr, sums / seen, metrics,
                                 seen / max(elapsed, 1e-9)))
                if world.main:
                    _finish_epoch(model, optimizer, step, rows, out, checkpoint, csv_path,
                                  png_path)
                data_parallel.barrier(world)
                if metrics:
                    tqdm.write(f"step {step}: validation policy {metrics.policy_loss:.4f} "
                               f"accuracy {metrics.accuracy:.3f} value MSE {metrics.value_mse:.4f}")
                sums, seen, epoch_start = np.zeros(3), 0, time.monotonic()
    finally:
        bar.close()
    data_parallel.finish(world)
    return rows


def _row(epoch: int, step: int, s: TrainSettings, lr: float, train_sums: Optional[np.ndarray],
         metrics: Optional[Metrics], rate: float) -> dict[str, float]:
    row: dict[str, float] = {k: "" for k in METRIC_FIELDS}  # type: ignore[misc]
    row.update(epoch=epoch, step=step, samples=step * s.batch_size, learning_rate=lr,
               samples_per_s=round(rate, 1))
    if train_sums is not None:
        row.update(train_policy_loss=train_sums[0], train_value_mse=train_sums[1],
                   train_l2=train_sums[2])
    if metrics is not None:
        row.update(val_policy_loss=metrics.policy_loss, val_accuracy=metrics.accuracy,
                   val_value_mse=metrics.value_mse, val_value_mae=metrics.value_mae)
        if metrics.teacher_mse is not None:
            row.update(val_teacher_mse=metrics.teacher_mse)
    return row


def _finish_epoch(model: TorvexNet, optimizer: torch.optim.Optimizer, step: int,
                  rows: list[dict[str, float]], out: Path, checkpoint: Path, csv_path: Path,
                  png_path: Path) -> None:
    last = rows[-1]
    training = {"training_steps": step, "learning_rate": last["learning_rate"]}
    if last["val_policy_loss"] != "":
        training.update(policy_loss=last["val_policy_loss"], mse_loss=last["val_value_mse"],
                        accuracy=last["val_accuracy"])
    save_weights(model, out, training)
    save_checkpoint(checkpoint, {"model": model.state_dict(), "optimizer": optimizer.state_dict(),
                                 "step": step, "rows": rows, "config": asdict(model.config)})
    write_metrics(csv_path, rows)
    plot_curves(png_path, rows)


def build_parser() -> argparse.ArgumentParser:
    d = NetConfig()
    t = TrainSettings(data=[], out=Path(), init=None, config=d)
    parser = make_parser("train", __doc__.split("\n\n")[0])
    parser.add_argument("--data", type=Path, nargs="+", required=True,
                        help="directories of training files")
    parser.add_argument("--out", type=Path, required=True,
                        help="weights file to write (also FILE.ckpt, FILE.metrics.csv, "
                             "FILE.curves.png)")
    parser.add_argument("--init", type=Path,
                        help="weights file to start from (its shape replaces the shape options)")
    add_shape_arguments(parser)
    parser.add_argument("--steps", type=int, default=t.steps, help="training steps in all")
    parser.add_argument("--epoch-steps", type=int, default=t.epoch_steps,
                        help="steps between validations and checkpoints")
    parser.add_argument("--batch-size", type=int, default=t.batch_size,
                        help="positions per training step")
    parser.add_argument("--lr", type=float, default=t.lr, help="peak learning rate")
    parser.add_argument("--warmup", type=int, default=t.warmup,
                        help="steps of linear warm-up to the peak learning rate")
    parser.add_argument("--l2", type=float, default=t.l2, help="L2 factor on the weights")
    parser.add_argument("--value-weight", type=float, default=t.value_weight,
                        help="factor of the value loss against the policy loss")
    parser.add_argument("--value-target-mix", type=float, default=t.value_mix,
                        metavar="F",
                        help="value target (1 - F) * game result + F * teacher's expected "
                             "result, on positions with a teacher score (version-4 files)")
    parser.add_argument("--channels-last", action=argparse.BooleanOptionalAction,
                        default=t.channels_last,
                        help="channels-last tensors for the network (faster)")
    parser.add_argument("--validation-percent", type=float, default=t.validation_percent,
                        help="share of game files held out")
    parser.add_argument("--validation-positions", type=int, default=t.validation_positions,
                        help="most positions validated each epoch")
    parser.add_argument("--shuffle-buffer", type=int, default=t.shuffle_buffer,
                        help="positions mixed in the shuffle buffer")
    parser.add_argument("--loader-workers", type=int, default=t.loader_workers,
                        help="processes reading training files (0: read in the trainer)")
    parser.add_argument("--threads", type=int, default=torch.get_num_threads(),
                        help="PyTorch compute threads (default: the physical cores, here "
                             "%(default)s; more threads than free cores slow training down "
                             "badly)")
    parser.add_argument("--blas-threads", type=int, default=t.blas_threads,
                        help="OpenBLAS threads under each PyTorch thread")
    parser.add_argument("--seed", type=int, default=t.seed,
                        help="seed of the initial weights and the data order")
    parser.add_argument("--resume", action="store_true", help="continue from FILE.ckpt")
    return parser


def main(argv: Optional[list[str]] = None) -> int:
    parser = build_parser()
    args = parser.parse_args(argv)
    for name in ("steps", "epoch_steps", "batch_size", "threads", "blas_threads"):
        if getattr(args, name) < 1:
            parser.error(f"--{name.replace('_', '-')} must be at least 1")
    if not 0.0 <= args.value_target_mix <= 1.0:
        parser.error("--value-target-mix must be between 0 and 1")
    try:
        config = shape_of(args)
        config.check()
        rows = train(TrainSettings(
            data=args.data, out=args.out, init=args.init, config=config, steps=args.steps,
            epoch_steps=args.epoch_steps, batch_size=args.batch_size, lr=args.lr,
            warmup=args.warmup, l2=args.l2, value_weight=args.value_weight,
            value_mix=args.value_target_mix, channels_last=args.channels_last,
            validation_percent=args.validation_percent,
            validation_positions=args.validation_positions, shuffle_buffer=args.shuffle_buffer,
            loader_workers=args.loader_workers, threads=args.threads,
            blas_threads=args.blas_threads, seed=args.seed,
            resume=args.resume))
    except (RecordError, WeightsError, ValueError) as error:
        parser.exit(1, f"error: {error}\n")
    if int(os.environ.get("RANK", "0")) == 0:  # torchrun's other ranks write nothing.
        print(f"wrote {args.out} after {rows[-1]['step']} steps")
    return 0


if __name__ == "__main__":
    sys.exit(main())
