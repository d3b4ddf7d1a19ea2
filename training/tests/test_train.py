"""The trainer end to end: a tiny network trained for a few hundred steps
on teacher games must lower the validation loss, write every artefact, and
resume from its checkpoint."""
from __future__ import annotations

import csv
import os
import sys
from pathlib import Path

import numpy as np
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


@pytest.mark.parametrize("step, total, warmup, expected", [
    (0, 100, 10, 0.1),            # First warm-up step: base / warmup.
    (4, 100, 10, 0.5),
    (9, 100, 10, 1.0),            # End of warm-up: the peak.
    (10, 100, 10, 1.0),           # The cosine starts at the peak...
    (55, 100, 10, 0.51),          # ... is halfway down in the middle ...
    (99, 100, 10, 0.0202985),     # ... and near its floor at the last step.
    (100, 100, 10, 0.02),         # The floor: 2% of the peak.
    (500, 100, 10, 0.02),
    (0, 100, 0, 1.0),             # No warm-up.
])
def test_learning_rate_schedule(step: int, total: int, warmup: int, expected: float) -> None:
    from training.train import learning_rate
    assert learning_rate(step, total, 2.0, warmup) == pytest.approx(2.0 * expected, rel=1e-5)


@pytest.fixture
def small_games(makerecords: Path, tmp_path: Path) -> Path:
    """Five short games of known positions with every result."""
    from training.tests.test_reader import GAMES, _make
    files, _ = _make(makerecords, tmp_path, GAMES, "fen_only")
    return files[0].parent


def _random_weights(path: Path, config: NetConfig = TINY) -> Path:
    from training.model import TorvexNet, randomize_batch_norm
    from training.weights import save_weights
    torch.manual_seed(11)
    model = TorvexNet(config)
    randomize_batch_norm(model, torch.Generator().manual_seed(11))
    save_weights(model, path)
    return path


def test_training_losses_are_those_of_the_batch(tmp_path: Path, small_games: Path) -> None:
    """With a learning rate of 0 and a batch that holds every training
    position, each step sees the same network and data: the logged training
    losses must equal the losses computed here."""
    from training.reader import batch_of, read_records, split_files
    from training.train import policy_loss, to_tensors
    init = _random_weights(tmp_path / "init.pb.gz")
    files = sorted(small_games.iterdir())
    train_files, _ = split_files(files, 0.0)
    train_files = train_files[:-1]  # The trainer holds the last one out.
    records = np.concatenate([read_records(f) for f in train_files])
    planes, target, outcome = to_tensors(batch_of(records))
    model = load_weights(init).train()  # Batch statistics, as in training.
    with torch.no_grad():
        logits, value = model(planes)
    expected_mse = (value - outcome).pow(2).mean().item()
    expected_policy = policy_loss(logits, target).item()
    assert len(set(outcome.tolist())) == 3 and expected_mse > 0.05

    rows = train(_settings(small_games, tmp_path / "out.pb.gz", init=init, lr=0.0, steps=3,
                           epoch_steps=3, batch_size=len(records), validation_percent=0.0,
                           shuffle_buffer=10000, loader_workers=0))
    assert rows[-1]["train_value_mse"] == pytest.approx(expected_mse, rel=1e-4)
    assert rows[-1]["train_policy_loss"] == pytest.approx(expected_policy, rel=1e-4)


@pytest.mark.parametrize("copies, percent, warned", [(1, 0.0, True), (60, 50.0, False)])
def test_few_validation_games_are_warned_about(tmp_path: Path, small_games: Path, capsys,
                                               copies: int, percent: float, warned: bool) -> None:
    import shutil
    data = tmp_path / "data"
    data.mkdir()
    for copy in range(copies):
        for path in small_games.iterdir():
            shutil.copy(path, data / f"{copy:03d}-{path.name}")
    train(_settings(data, tmp_path / "out.pb.gz", steps=2, epoch_steps=2, batch_size=16,
                    validation_percent=percent, loader_workers=0, validation_positions=100))
    err = capsys.readouterr().err
    assert ("the validation figures mean little" in err) == warned, err


def test_a_loss_that_is_not_finite_stops_training(tmp_path: Path, small_games: Path) -> None:
    from training.train import TrainingError
    from training.weights import save_weights
    model = load_weights(_random_weights(tmp_path / "random.pb.gz"))
    with torch.no_grad():
        model.ip_pol.weight.fill_(1e38)  # Finite, but the logits overflow.
    init = tmp_path / "overflowing.pb.gz"
    save_weights(model, init)
    out = tmp_path / "out.pb.gz"
    with pytest.raises(TrainingError, match=r"^step 1: the loss is not finite"):
        train(_settings(small_games, out, init=init, steps=5, epoch_steps=5, batch_size=16,
                        loader_workers=0))
    assert not out.exists()


def test_poisoned_files_are_skipped_not_trained_on(tmp_path: Path, small_games: Path,
                                                   capsys) -> None:
    import gzip
    import shutil
    from training.reader import read_records
    data = tmp_path / "data"
    shutil.copytree(small_games, data)
    poisoned = read_records(data / "game_000001.gz").copy()
    poisoned["outcome"][3] = 100
    (data / "game_000001.gz").write_bytes(gzip.compress(poisoned.tobytes()))
    rows = train(_settings(data, tmp_path / "out.pb.gz", steps=4, epoch_steps=4, batch_size=8,
                           validation_percent=0.0, loader_workers=0))
    err = capsys.readouterr().err
    assert f"warning: {data / 'game_000001.gz'}: record 3 has outcome 100" in err
    # The value error stays that of targets in -1..1 (outcome 100 gave over 1000).
    assert rows[-1]["train_value_mse"] <= 4.0
