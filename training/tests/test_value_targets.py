"""Per-position value targets from the teacher: the score lines of
torvex-makerecords, version-4 records and their conversion of the score to
an expected result, version-3 and version-4 files side by side in the
reader, the teacher keeping its scores, and the trainer's value-target mix."""
from __future__ import annotations

import gzip
import math
from pathlib import Path

import numpy as np
import pytest

from training.reader import (TEACHER_SCORE_IS_MATE, TEACHER_VALUE_PRESENT, Batch, RecordError,
                             batch_of, read_records)
from training.teacher import CP_LIMIT, MATE_CP, Game, _score_of, positions_in, score_line
from training.tests.conftest import run_tool

# One recorded position per score; the played move is the whole distribution.
MOVES = "e2e4 e7e5 g1f3 b8c6 f1b5 a7a6 b5a4"
SCORES = ["cp 0", "cp 100", "cp -100", "cp 1000", "cp -1000", "mate 1", "mate -1"]
# tanh(cp / 200) worked out by hand: tanh(0.5) = 0.46211716, tanh(5) = 0.99990920.
EXPECTED_Q = [0.0, 0.46211716, -0.46211716, 0.99990920, -0.99990920, 1.0, -1.0]


def _scored_game(number: int = 0, scores: list[str] = SCORES) -> str:
    lines = [f"game {number}", "start startpos"]
    for move, score in zip(MOVES.split(), scores):
        lines += [f"score {score}", f"move {move} {move}:1"]
    return "\n".join(lines + ["result 1-0", "end"]) + "\n"


def _make(makerecords: Path, tmp_path: Path, name: str, text: str, *flags: str):
    games = tmp_path / f"{name}.txt"
    games.write_text(text)
    out = tmp_path / name
    return run_tool(makerecords, f"--input={games}", f"--out-dir={out}", *flags), out


def test_scores_become_expected_results(makerecords: Path, tmp_path: Path) -> None:
    result, out = _make(makerecords, tmp_path, "a", _scored_game(), "--record-version=4")
    assert result.returncode == 0, result.stderr
    records = read_records(out / "game_000000.gz")
    assert list(records["format_version"]) == [4] * 7
    assert np.allclose(records["teacher_q"], EXPECTED_Q, atol=1e-6)
    assert list(records["teacher_score"]) == [0, 100, -100, 1000, -1000, 1, -1]
    mate = TEACHER_VALUE_PRESENT | TEACHER_SCORE_IS_MATE
    assert list(records["teacher_flags"]) == [TEACHER_VALUE_PRESENT] * 5 + [mate, mate]
    # Another scale: tanh(100 / 100).
    result, out = _make(makerecords, tmp_path, "b", _scored_game(), "--record-version=4",
                        "--value-scale-cp=100")
    assert result.returncode == 0, result.stderr
    assert read_records(out / "game_000000.gz")["teacher_q"][1] == pytest.approx(
        math.tanh(1.0), abs=1e-6)


def test_each_version_reads_with_the_same_positions(makerecords: Path, tmp_path: Path) -> None:
    unscored = _scored_game().replace("score ", "# score ")
    result3, out3 = _make(makerecords, tmp_path, "v3", unscored)
    result4, out4 = _make(makerecords, tmp_path, "v4", _scored_game(), "--record-version=4")
    assert result3.returncode == 0 and result4.returncode == 0, result3.stderr + result4.stderr
    v3, v4 = read_records(out3 / "game_000000.gz"), read_records(out4 / "game_000000.gz")
    with gzip.open(out3 / "game_000000.gz") as f3, gzip.open(out4 / "game_000000.gz") as f4:
        assert len(f3.read()) == 7 * 8276 and len(f4.read()) == 7 * 8288
    assert v3.dtype == v4.dtype
    for name in ("visit_fractions", "plane_masks", "black_to_move", "outcome"):
        assert np.array_equal(v3[name], v4[name]), name
    assert set(v3["format_version"]) == {3} and not v3["teacher_flags"].any()
    assert positions_in(out3 / "game_000000.gz") == positions_in(out4 / "game_000000.gz") == 7
    b3, b4 = batch_of(v3), batch_of(v4)
    assert not b3.has_teacher.any() and b4.has_teacher.all()
    assert np.allclose(b4.teacher, EXPECTED_Q, atol=1e-6)

    # Version 4 without scores: records, but no value target.
    result, out = _make(makerecords, tmp_path, "plain4", unscored, "--record-version=4")
    assert result.returncode == 0, result.stderr
    plain4 = read_records(out / "game_000000.gz")
    assert set(plain4["format_version"]) == {4} and not plain4["teacher_flags"].any()

    # A file that mixes the versions is refused with its name.
    mixed = tmp_path / "mixed.gz"
    with gzip.open(out4 / "game_000000.gz") as f4, gzip.open(out3 / "game_000000.gz") as f3:
        mixed.write_bytes(gzip.compress(f4.read()[:8288] + f3.read()[:8288]))
    with pytest.raises(RecordError, match="mixed.gz: record 1 has format version 3, expected 4"):
        read_records(mixed)


@pytest.mark.parametrize("text, flags, message", [
    (_scored_game(), (), ':3: "score" needs --record-version=4'),
    (_scored_game(scores=["cp x"] + SCORES[1:]), ("--record-version=4",),
     ':3: "score" needs "cp N" or "mate N"'),
    (_scored_game(scores=["mate 0"] + SCORES[1:]), ("--record-version=4",),
     ':3: "score" needs "cp N" or "mate N" (mate not 0)'),
    (_scored_game(scores=["cp 1 2"] + SCORES[1:]), ("--record-version=4",),
     ':3: "score" needs "cp N" or "mate N"'),
    ("game 0\nstart startpos\nscore cp 5\nmove e2e4\nresult *\nend\n", ("--record-version=4",),
     ':4: "score" not followed by a recorded move'),
    ("game 0\nstart startpos\nscore cp 5\nresult *\nend\n", ("--record-version=4",),
     ':4: "score" not followed by a recorded move'),
    (_scored_game(), ("--record-version=5",), "--record-version must be 3 or 4"),
    (_scored_game(), ("--record-version=4", "--value-scale-cp=0"),
     "--value-scale-cp must be a positive number"),
])
def test_bad_scores_are_refused(makerecords: Path, tmp_path: Path, text: str,
                                flags: tuple[str, ...], message: str) -> None:
    result, out = _make(makerecords, tmp_path, "bad", text, *flags)
    assert result.returncode == 1
    assert message in result.stderr, result.stderr
    assert not out.exists()


@pytest.mark.parametrize("words, cp, line", [
    ("score cp 35", 35.0, "score cp 35"),
    ("score cp -20000", -CP_LIMIT, f"score cp {-CP_LIMIT}"),  # Held below the mates.
    ("score mate 3", MATE_CP - 3, "score mate 3"),
    ("score mate -2", -MATE_CP + 2, "score mate -2"),
    ("score mate 1", MATE_CP - 1, "score mate 1"),
])
def test_teacher_scores_become_score_lines(words: str, cp: float, line: str) -> None:
    assert _score_of(("info depth 5 " + words + " pv e2e4").split()) == cp
    assert score_line(cp) == line


def test_game_text_carries_the_scores() -> None:
    game = Game(3, opening=["e2e4"], plies=[("e7e5", [("e7e5", 1.0)]), ("g1f3", [("g1f3", 1.0)])],
                scores=[-25.0, MATE_CP - 4])
    assert game.text() == ("game 3\nstart startpos\nmove e2e4\nscore cp -25\nmove e7e5 e7e5:1\n"
                           "score mate 4\nmove g1f3 g1f3:1\nresult *\nend\n")


def test_teacher_games_carry_a_value_for_every_position(teacher_games: Path) -> None:
    records = np.concatenate([read_records(p) for p in sorted(teacher_games.glob("*.gz"))])
    assert set(records["format_version"]) == {4}
    assert ((records["teacher_flags"] & TEACHER_VALUE_PRESENT) != 0).all()
    # The score is the side to move's: it agrees with how the game ended.
    decided = records["outcome"] != 0
    agreement = np.corrcoef(records["teacher_q"][decided], records["outcome"][decided])[0, 1]
    assert agreement > 0.3


torch = pytest.importorskip("torch")

from training.model import NetConfig, TorvexNet  # noqa: E402
from training.train import TrainSettings, train, value_target  # noqa: E402
from training.weights import load_weights, save_weights  # noqa: E402


def test_value_target_mixes_only_where_there_is_a_teacher_value() -> None:
    batch = Batch(np.zeros((3, 112), np.uint64), np.ones((3, 112), np.float32),
                  np.zeros((3, 1858), np.float32), np.array([1.0, -1.0, 0.0], np.float32),
                  teacher=np.array([0.5, 0.0, 0.0], np.float32),
                  has_teacher=np.array([True, True, False]))
    for mix, expected in ((0.0, [1.0, -1.0, 0.0]), (1.0, [0.5, 0.0, 0.0]),
                          (0.25, [0.875, -0.75, 0.0])):
        assert np.allclose(value_target(batch, mix), expected), mix
    no_teacher = Batch(batch.masks, batch.values, batch.policy, batch.outcome)
    assert np.array_equal(value_target(no_teacher, 1.0), batch.outcome)


TINY = NetConfig(blocks=1, filters=16, policy_channels=8, value_channels=4, value_hidden=32)


def test_training_on_the_teacher_value_fits_it(tmp_path: Path, teacher_games: Path) -> None:
    def run(mix: float, name: str) -> list[dict]:
        return train(TrainSettings(
            data=[teacher_games], out=tmp_path / name, init=None, config=TINY, steps=150,
            epoch_steps=150, batch_size=64, lr=0.02, warmup=20, validation_percent=20.0,
            shuffle_buffer=4000, loader_workers=0, threads=2, seed=5, progress=False,
            value_mix=mix))
    teacher, results = run(1.0, "teacher.pb.gz"), run(0.0, "results.pb.gz")
    # The same start, the same batches: only the value target differs. Forty
    # games are too few for the value head to generalise, but trained on the
    # game results alone it fits the held-out scores clearly worse.
    assert teacher[0]["val_teacher_mse"] == results[0]["val_teacher_mse"]
    assert teacher[-1]["val_teacher_mse"] < results[-1]["val_teacher_mse"] - 0.1


def test_channels_last_gives_the_same_outputs() -> None:
    model = TorvexNet(TINY).eval()
    planes = (torch.rand(4, 112, 8, 8, generator=torch.Generator().manual_seed(2)) < 0.2).float()
    expected = model(planes)
    model = model.to(memory_format=torch.channels_last)
    got = model(planes.contiguous(memory_format=torch.channels_last))
    assert torch.allclose(got[0], expected[0], atol=1e-5)
    assert torch.allclose(got[1], expected[1], atol=1e-5)


def test_channels_last_model_exports_the_same_file(tmp_path: Path) -> None:
    model = TorvexNet(TINY).eval()
    save_weights(model, tmp_path / "plain.pb.gz")
    save_weights(model.to(memory_format=torch.channels_last), tmp_path / "last.pb.gz")
    plain, last = load_weights(tmp_path / "plain.pb.gz"), load_weights(tmp_path / "last.pb.gz")
    for (name, a), (_, b) in zip(plain.state_dict().items(), last.state_dict().items()):
        assert torch.equal(a, b), name


def test_version_three_data_trains_on_the_results_whatever_the_mix(
        tmp_path: Path, teacher_games: Path) -> None:
    """The teacher's games stripped to version 3: with no teacher value a
    mix of 1 trains exactly as a mix of 0, and no teacher error is shown."""
    from training.reader import RECORD_DTYPE
    v3 = tmp_path / "v3"
    v3.mkdir()
    for path in sorted(teacher_games.glob("*.gz")):
        records = read_records(path)
        old = np.zeros(len(records), dtype=RECORD_DTYPE)
        for name in RECORD_DTYPE.names:
            old[name] = records[name]
        old["format_version"] = 3
        (v3 / path.name).write_bytes(gzip.compress(old.tobytes()))

    def run(mix: float, name: str) -> list[dict]:
        return train(TrainSettings(
            data=[v3], out=tmp_path / name, init=None, config=TINY, steps=20, epoch_steps=10,
            batch_size=32, lr=0.02, warmup=5, validation_percent=20.0, shuffle_buffer=1000,
            loader_workers=0, threads=2, seed=5, progress=False, value_mix=mix))
    mixed, plain = run(1.0, "mixed.pb.gz"), run(0.0, "plain.pb.gz")
    assert [r["val_value_mse"] for r in mixed] == [r["val_value_mse"] for r in plain]
    assert all(r["val_teacher_mse"] == "" for r in mixed)
