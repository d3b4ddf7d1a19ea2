"""Data-parallel training: two processes under torchrun, each with batch B,
train the same weights (batch-norm running statistics included) as one
process with batch 2B on the same positions in the same order, across a
resume from the checkpoint; rank 0 alone writes."""
from __future__ import annotations

import gzip
import os
import subprocess
import sys
from pathlib import Path

import pytest
import torch

from training import data_parallel, generate
from training.reader import RECORD_DTYPES, read_records, split_files
from training.weights import load_weights

REPO = Path(__file__).resolve().parents[2]
HELPER = Path(__file__).with_name("in_order_train.py")
BATCH = 16
# Largest allowed difference between the two runs, relative to the largest
# change training made to any weight. Sums over the batch and over the
# processes run in different orders, and four steps at a high learning rate
# amplify that rounding (about 1e-7 on one machine and 4e-5 on another, for
# changes of about 1); a
# real fault (data order, gradient scale, unsynchronised batch norm) shows up
# at the order of the change itself.
RELATIVE_TOLERANCE = 1e-3


@pytest.fixture(scope="module")
def one_batch_files(tmp_path_factory: pytest.TempPathFactory, start_network: Path,
                    build_dir: Path) -> Path:
    """Self-play games cut to exactly BATCH positions each, an even number
    of them for training."""
    root = tmp_path_factory.mktemp("parallel")
    games = root / "games"
    settings = generate.SelfPlaySettings(build_dir / "torvex", start_network, visits=4,
                                         parallelism=4)
    generate.selfplay_games(settings, games, root / "scratch", 14)
    data = root / "data"
    data.mkdir()
    for path in generate.valid_games(games):
        # The first BATCH records, cut in the file's own record layout.
        raw = gzip.decompress(path.read_bytes())
        size = RECORD_DTYPES[int.from_bytes(raw[:4], "little")].itemsize
        if len(read_records(path)) >= BATCH:
            with gzip.open(data / path.name, "wb") as out:
                out.write(raw[:BATCH * size])
    training, _ = split_files(sorted(data.iterdir()), 20.0)
    if len(training) % 2:
        training[-1].unlink()
    if len(training) < 4:
        pytest.skip("too few self-play games of at least one batch")
    return data


def run_training(processes: int, data: Path, out: Path, init: Path, steps: int,
                 resume: bool) -> subprocess.CompletedProcess:
    options = ["--data", str(data), "--out", str(out), "--init", str(init),
               "--steps", str(steps), "--epoch-steps", "2", "--warmup", "1", "--lr", "0.1",
               "--batch-size", str(BATCH * (2 // processes)), "--validation-percent", "20",
               "--loader-workers", "0", "--threads", "1", "--seed", "3"]
    if resume:
        options.append("--resume")
    if processes == 1:
        command = [sys.executable, str(HELPER), *options]
    else:
        # --standalone lets the launcher pick its own free port: a port
        # chosen here could be taken by another test before it binds it.
        command = [sys.executable, "-m", "torch.distributed.run", "--standalone",
                   "--nproc_per_node", str(processes), *data_parallel.TORCHRUN_STREAMS,
                   "--log_dir", str(out.parent / "torchrun"), str(HELPER), *options]
    env = dict(os.environ, PYTHONPATH=str(REPO), GLOO_SOCKET_IFNAME="lo",
               MASTER_ADDR="127.0.0.1", OMP_NUM_THREADS="1")
    result = subprocess.run(command, cwd=REPO, env=env, capture_output=True, text=True,
                            timeout=300)
    assert result.returncode == 0, result.stdout + result.stderr
    return result


def test_two_processes_train_like_one_with_the_doubled_batch(
        one_batch_files: Path, start_network: Path, tmp_path: Path) -> None:
    finals = {}
    for processes in (1, 2):
        out = tmp_path / f"p{processes}" / "net.pb.gz"
        out.parent.mkdir()
        run_training(processes, one_batch_files, out, start_network, steps=2, resume=False)
        result = run_training(processes, one_batch_files, out, start_network, steps=4,
                              resume=True)
        assert "resumed from" in result.stdout + result.stderr
        state = torch.load(out.with_name(out.name + ".ckpt"))
        assert state["step"] == 4
        # Written by rank 0 alone: every epoch has rank 0's validation.
        assert [row["step"] for row in state["rows"]] == [0, 2, 4]
        assert all(row["val_policy_loss"] != "" for row in state["rows"])
        finals[processes] = state["model"]
    initial = load_weights(start_network).state_dict()
    moved = max((single - initial[name]).abs().max().item()
                for name, single in finals[1].items() if single.is_floating_point())
    assert moved > 0.01, "training did not move the weights: nothing was compared"
    worst = 0.0
    for name, single in finals[1].items():
        if not single.is_floating_point():
            assert torch.equal(single, finals[2][name]), name
            continue
        difference = (single - finals[2][name]).abs().max().item()
        assert difference <= RELATIVE_TOLERANCE * moved, \
            f"{name}: differs by {difference:.3g}, largest change {moved:.3g}"
        worst = max(worst, difference)
    print(f"largest difference {worst:.3g}, largest change {moved:.3g}")
