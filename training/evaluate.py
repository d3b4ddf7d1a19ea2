"""Scores weights files on the same held-out positions: the validation
files of the trainer's split (by game file name), the same positions for
every network, so that an old and a new network are compared fairly.

  /usr/bin/python3 -m training.evaluate --data data/teacher4 \\
      --weights networks/t3-6x64.pb.gz t4.pb.gz --positions 50000

Prints, per network: policy loss, agreement of the top move with the
target's, value MSE against the game results and, on positions with a
teacher score (version-4 records), against the teacher's expected result.
"""
from __future__ import annotations

import argparse
import sys
from pathlib import Path
from typing import Optional

from training.reader import RecordError, find_training_files, split_files
from training.train import evaluate, set_threads
from training.weights import WeightsError, load_weights


def main(argv: Optional[list[str]] = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--data", type=Path, nargs="+", required=True,
                        help="directories of training files")
    parser.add_argument("--weights", type=Path, nargs="+", required=True,
                        help="weights files to score")
    parser.add_argument("--validation-percent", type=float, default=5.0,
                        help="share of game files held out, as given to the trainer")
    parser.add_argument("--all-files", action="store_true",
                        help="score every file, not only the held-out share")
    parser.add_argument("--positions", type=int, default=50000,
                        help="most positions scored, from the first files in name order")
    parser.add_argument("--batch-size", type=int, default=256)
    parser.add_argument("--threads", type=int, default=4, help="PyTorch threads")
    args = parser.parse_args(argv)
    if args.positions < 1 or args.batch_size < 1 or args.threads < 1:
        parser.error("--positions, --batch-size and --threads must be at least 1")
    set_threads(args.threads, 1)
    try:
        files = find_training_files(args.data)
        if not args.all_files:
            files = split_files(files, args.validation_percent)[1]
        if not files:
            raise RecordError("no files to score (try --all-files)")
        print(f"{len(files)} files, at most {args.positions} positions")
        print(f"{'network':<40} {'policy':>8} {'top move':>9} {'MSE result':>11} "
              f"{'MSE teacher':>12}")
        for path in args.weights:
            metrics = evaluate(load_weights(path), files, args.batch_size, args.positions)
            if metrics is None:
                raise RecordError("no readable positions")
            teacher = "-" if metrics.teacher_mse is None else f"{metrics.teacher_mse:.4f}"
            print(f"{str(path):<40} {metrics.policy_loss:8.4f} {100 * metrics.accuracy:8.1f}% "
                  f"{metrics.value_mse:11.4f} {teacher:>12}", flush=True)
    except (RecordError, WeightsError) as error:
        parser.exit(1, f"error: {error}\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
