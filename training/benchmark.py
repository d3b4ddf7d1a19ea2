"""Training speed: samples per second of full training steps (forward,
losses, backward, SGD update) for network shapes and thread counts, on
synthetic batches (the reader serves far more positions per second than
any of these networks trains on, so the data path is left out).

  /usr/bin/python3 -m training.benchmark --shapes 6x64 10x128 --threads 15 7
  /usr/bin/python3 -m training.benchmark --shapes 6x64+se --threads 7 \
      --layouts contiguous channels-last --rounds 5
"""
from __future__ import annotations

import argparse
import os
import statistics
import subprocess
import sys
import time
from typing import Optional

import torch

from training.cli import make_parser
from training.model import NetConfig, TorvexNet
from training.train import l2_term, policy_loss, set_threads


def samples_per_second(config: NetConfig, batch: int, steps: int, warmup: int = 3,
                       channels_last: bool = False) -> float:
    model = TorvexNet(config)
    planes = (torch.rand(batch, 112, 8, 8) < 0.1).float()
    if channels_last:
        model = model.to(memory_format=torch.channels_last)
        planes = planes.contiguous(memory_format=torch.channels_last)
    optimizer = torch.optim.SGD(model.parameters(), lr=0.01, momentum=0.9, nesterov=True)
    target = torch.softmax(torch.randn(batch, 1858) * 3, dim=1)
    outcome = torch.randint(-1, 2, (batch,)).float()
    start = 0.0
    for step in range(warmup + steps):
        if step == warmup:
            start = time.perf_counter()
        logits, value = model(planes)
        loss = policy_loss(logits, target) + (value - outcome).pow(2).mean() + 1e-4 * l2_term(model)
        optimizer.zero_grad(set_to_none=True)
        loss.backward()
        optimizer.step()
    return steps * batch / (time.perf_counter() - start)


def compare_wait_settings(args: argparse.Namespace) -> int:
    """Runs this benchmark in child processes, one per (setting, round), so
    that every setting meets the same competing load; a child that does not
    finish in time is reported as slower than its timed steps allow."""
    for shape in args.shapes:
        for threads in args.threads:
            rates: dict[str, list[float]] = {setting: [] for setting in args.wait_settings}
            for round_number in range(args.rounds):
                order = args.wait_settings[::1 if round_number % 2 == 0 else -1]
                for setting in order:
                    command = [sys.executable, "-m", "training.benchmark", "--shapes", shape,
                               "--threads", str(threads), "--steps", str(args.steps),
                               "--batch-size", str(args.batch_size),
                               "--blas-threads", str(args.blas_threads)]
                    name, _, value = setting.partition("=")
                    env = {k: v for k, v in os.environ.items()
                           if k not in ("OMP_WAIT_POLICY", "GOMP_SPINCOUNT")}
                    env[name] = value
                    load = os.getloadavg()[0]
                    try:
                        out = subprocess.run(command, env=env, capture_output=True, text=True,
                                             timeout=args.timeout, check=True).stdout
                        rate = float(out.split()[-2])
                        text = f"{rate:8.0f} samples/s"
                    except subprocess.TimeoutExpired:
                        rate = args.steps * args.batch_size / args.timeout
                        text = f"timed out after {args.timeout:g} s: < {rate:.0f} samples/s"
                    rates[setting].append(rate)
                    print(f"{shape:>10}  threads {threads:>3}  {setting:>23}  load {load:5.1f}"
                          f"  {text}", flush=True)
            for setting in args.wait_settings:
                print(f"{shape:>10}  threads {threads:>3}  {setting:>23}  median "
                      f"{statistics.median(rates[setting]):8.0f} samples/s", flush=True)
    return 0


def main(argv: Optional[list[str]] = None) -> int:
    parser = make_parser("benchmark", "Training samples per second of full training steps, "
                                      "for network shapes and thread counts.")
    parser.add_argument("--shapes", nargs="+", default=["6x64", "10x128"],
                        help="BLOCKSxFILTERS, optionally +se for SE towers (6x64+se)")
    threads = [os.cpu_count() or 1, torch.get_num_threads()]
    parser.add_argument("--threads", type=int, nargs="+", default=threads,
                        help="PyTorch thread counts to measure (default: the cores and the "
                             f"physical cores, here {threads[0]} {threads[1]})")
    parser.add_argument("--blas-threads", type=int, default=1,
                        help="OpenBLAS threads under each PyTorch thread")
    parser.add_argument("--batch-size", type=int, default=256, help="positions per step")
    parser.add_argument("--steps", type=int, default=10, help="timed steps per measurement")
    parser.add_argument("--layouts", nargs="+", choices=["contiguous", "channels-last"],
                        default=["contiguous"],
                        help="memory layouts to time; with several, the runs alternate "
                             "between them --rounds times and the median ratio is printed")
    parser.add_argument("--rounds", type=int, default=1,
                        help="rounds of alternating --layouts or --wait-settings")
    parser.add_argument("--wait-settings", nargs="+", metavar="NAME=VALUE",
                        help="time each shape and thread count in child processes, one per "
                             "OpenMP setting (OMP_WAIT_POLICY=PASSIVE, GOMP_SPINCOUNT=300000 "
                             "for libgomp's default spinning, ...), alternating --rounds times")
    parser.add_argument("--timeout", type=float, default=120.0,
                        help="seconds a child of --wait-settings may take")
    args = parser.parse_args(argv)
    if args.wait_settings:
        return compare_wait_settings(args)
    print(f"cores {os.cpu_count()}, load average {os.getloadavg()[0]:.1f}, "
          f"batch {args.batch_size}, {args.steps} timed steps, "
          f"OMP_WAIT_POLICY={os.environ.get('OMP_WAIT_POLICY', '(unset)')} "
          f"GOMP_SPINCOUNT={os.environ.get('GOMP_SPINCOUNT', '(unset)')}")
    for shape in args.shapes:
        base, _, se = shape.partition("+")
        blocks, filters = (int(x) for x in base.split("x"))
        config = NetConfig(blocks=blocks, filters=filters, se_ratio=4 if se else 0)
        for threads in args.threads:
            set_threads(threads, args.blas_threads)
            rates: dict[str, list[float]] = {layout: [] for layout in args.layouts}
            for round_number in range(args.rounds):
                # Every other round in the reverse order, so that a load that
                # rises or falls during a round favours no layout.
                order = args.layouts if round_number % 2 == 0 else args.layouts[::-1]
                for layout in order:
                    rate = samples_per_second(config, args.batch_size, args.steps,
                                              channels_last=layout == "channels-last")
                    rates[layout].append(rate)
                    print(f"{shape:>10}  threads {threads:>3}  {layout:>13}  "
                          f"{rate:8.0f} samples/s", flush=True)
            # Each round's runs follow each other closely, so their ratio sees
            # nearly the same competing load; the median of the per-round
            # ratios is what is printed.
            base = rates[args.layouts[0]]
            for layout in args.layouts[1:]:
                ratios = [a / b for a, b in zip(rates[layout], base)]
                print(f"{shape:>10}  threads {threads:>3}  median of per-round ratios "
                      f"{layout} / {args.layouts[0]}: {statistics.median(ratios):.3f}",
                      flush=True)
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
