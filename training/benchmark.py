"""Training speed: samples per second of full training steps (forward,
losses, backward, SGD update) for network shapes and thread counts, on
synthetic batches (the reader serves far more positions per second than
any of these networks trains on, so the data path is left out).

  /usr/bin/python3 -m training.benchmark --shapes 6x64 10x128 --threads 15 7
"""
from __future__ import annotations

import os
import time
from typing import Optional

import torch

from training.cli import make_parser
from training.model import NetConfig, TorvexNet
from training.train import l2_term, policy_loss, set_threads


def samples_per_second(config: NetConfig, batch: int, steps: int, warmup: int = 3) -> float:
    model = TorvexNet(config)
    optimizer = torch.optim.SGD(model.parameters(), lr=0.01, momentum=0.9, nesterov=True)
    planes = (torch.rand(batch, 112, 8, 8) < 0.1).float()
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
    args = parser.parse_args(argv)
    print(f"cores {os.cpu_count()}, load average {os.getloadavg()[0]:.1f}, "
          f"batch {args.batch_size}, {args.steps} timed steps")
    for shape in args.shapes:
        base, _, se = shape.partition("+")
        blocks, filters = (int(x) for x in base.split("x"))
        config = NetConfig(blocks=blocks, filters=filters, se_ratio=4 if se else 0)
        for threads in args.threads:
            set_threads(threads, args.blas_threads)
            rate = samples_per_second(config, args.batch_size, args.steps)
            print(f"{shape:>10}  threads {threads:>3}  {rate:8.0f} samples/s", flush=True)
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
