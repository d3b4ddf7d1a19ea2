"""The trainer end to end: a tiny network trained for a few hundred steps
on teacher games must lower the validation loss, write every artefact, and
resume from its checkpoint."""
from __future__ import annotations

import csv
import os
import sys
from pathlib import Path

import pytest

torch = pytest.importorskip("torch")

from training.model import NetConfig  # noqa: E402
from training.tests.conftest import run_tool  # noqa: E402
from training.train import TrainSettings, train  # noqa: E402
from training.weights import load_weights, read_net  # noqa: E402

TINY = NetConfig(blocks=2, filters=16, policy_channels=8, value_channels=4, value_hidden=32)


def _settings(data: Path, out: Path, **overrides) -> TrainSettings:
    base = dict(data=[data], out=out, init=None, config=TINY, steps=300, epoch_steps=100,
                batch_size=64, lr=0.05, warmup=30, validation_percent=20.0,
                shuffle_buffer=4000, loader_workers=1, threads=2, seed=3, progress=False)
    base.update(overrides)
    return TrainSettings(**base)


def test_tiny_run_lowers_validation_loss(tmp_path: Path, teacher_games: Path) -> None:
    out = tmp_path / "tiny.pb.gz"
    rows = train(_settings(teacher_games, out))
    first, last = rows[0], rows[-1]
    assert [r["step"] for r in rows] == [0, 100, 200, 300]
    assert last["val_policy_loss"] < first["val_policy_loss"] - 0.5
    assert last["val_accuracy"] > first["val_accuracy"]
    # Forty games give only forty independent value targets, so the value
    # head cannot generalise yet; the whole validation loss still falls.
    total = lambda row: row["val_policy_loss"] + row["val_value_mse"]  # noqa: E731
    assert total(last) < total(first) - 0.3

    # Every artefact is there and readable.
    net = read_net(out)
    assert net.training_params.training_steps == 300
    assert load_weights(out).config == TINY
    with open(out.with_name(out.name + ".metrics.csv")) as f:
        assert len(list(csv.DictReader(f))) == 4
    png = out.with_name(out.name + ".curves.png").read_bytes()
    assert png[:8] == b"\x89PNG\r\n\x1a\n"


def test_resume_continues_from_the_checkpoint(tmp_path: Path, teacher_games: Path) -> None:
    out = tmp_path / "resumed.pb.gz"
    train(_settings(teacher_games, out, steps=40, epoch_steps=20))
    rows = train(_settings(teacher_games, out, steps=60, epoch_steps=20, resume=True))
    assert [r["step"] for r in rows] == [0, 20, 40, 60]
    assert read_net(out).training_params.training_steps == 60


def test_training_starts_from_a_weights_file(tmp_path: Path, teacher_games: Path) -> None:
    first = tmp_path / "first.pb.gz"
    train(_settings(teacher_games, first, steps=100, epoch_steps=100))
    second = tmp_path / "second.pb.gz"
    rows = train(_settings(teacher_games, second, steps=20, epoch_steps=20, init=first,
                           config=NetConfig()))
    # The shape comes from the file, and the start is the trained network.
    assert load_weights(second).config == TINY
    fresh = train(_settings(teacher_games, tmp_path / "fresh.pb.gz", steps=20, epoch_steps=20))
    assert rows[0]["val_policy_loss"] < fresh[0]["val_policy_loss"] - 0.3


def test_command_line(tmp_path: Path, teacher_games: Path) -> None:
    python = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable
    result = run_tool(python, "-m", "training.train", "--help")
    assert result.returncode == 0 and "--blocks" in result.stdout and "--init" in result.stdout
    out = tmp_path / "cli.pb.gz"
    result = run_tool(python, "-m", "training.train", "--data", teacher_games, "--out", out,
                      "--blocks", "1", "--filters", "8", "--policy-channels", "4",
                      "--value-channels", "2", "--value-hidden", "8", "--steps", "10",
                      "--epoch-steps", "5", "--batch-size", "32", "--threads", "2",
                      "--loader-workers", "0")
    assert result.returncode == 0, result.stderr
    assert "samples_s=" in result.stderr and out.exists()
    result = run_tool(python, "-m", "training.train", "--data", tmp_path / "none", "--out", out)
    assert result.returncode == 1 and "not a directory" in result.stderr
