"""training.evaluate: every network is scored on the same held-out
positions, with the value error against the teacher's scores when the
files have them."""
from __future__ import annotations

import os
import sys
from pathlib import Path

import pytest

torch = pytest.importorskip("torch")

from training.model import NetConfig, TorvexNet  # noqa: E402
from training.reader import find_training_files, split_files  # noqa: E402
from training.tests.conftest import run_tool  # noqa: E402
from training.train import evaluate  # noqa: E402
from training.weights import load_weights, save_weights  # noqa: E402

TINY = NetConfig(blocks=1, filters=8, policy_channels=4, value_channels=2, value_hidden=8)


def test_networks_are_scored_on_the_same_positions(tmp_path: Path, teacher_games: Path) -> None:
    torch.manual_seed(1)
    first, second = tmp_path / "first.pb.gz", tmp_path / "second.pb.gz"
    save_weights(TorvexNet(TINY), first)
    save_weights(TorvexNet(TINY), second)
    python = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable
    result = run_tool(python, "-m", "training.evaluate", "--data", teacher_games,
                      "--weights", first, second, first, "--validation-percent", "20",
                      "--positions", "300", "--threads", "2")
    assert result.returncode == 0, result.stderr
    rows = {}
    for line in result.stdout.splitlines():
        if line.startswith(str(tmp_path)):
            name, *figures = line.split()
            rows.setdefault(name, []).append(figures)
    assert len(rows[str(first)]) == 2 and rows[str(first)][0] == rows[str(first)][1]
    assert rows[str(first)][0] != rows[str(second)][0]
    # The figures are those of the trainer's own validation on its held-out files.
    held_out = split_files(find_training_files([teacher_games]), 20.0)[1]
    metrics = evaluate(load_weights(first), held_out, 256, 300)
    policy, top, mse, teacher = rows[str(first)][0]
    assert float(policy) == pytest.approx(metrics.policy_loss, abs=1e-4)
    assert float(mse) == pytest.approx(metrics.value_mse, abs=1e-4)
    assert float(teacher) == pytest.approx(metrics.teacher_mse, abs=1e-4)

    result = run_tool(python, "-m", "training.evaluate", "--data", tmp_path / "none",
                      "--weights", first)
    assert result.returncode == 1 and "not a directory" in result.stderr
