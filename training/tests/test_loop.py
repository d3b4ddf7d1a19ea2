"""The training loop: its state machine and arithmetic, one uninterrupted
run at a tiny scale, and the same run killed with SIGKILL at a table of
moments and restarted each time."""
from __future__ import annotations

import json
import math
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

from training import gate, generate, progress
from training.reader import read_records
from training.run_state import Generation, RunError, RunState, load_state, save_state
from training.weights import read_net

REPO = Path(__file__).resolve().parents[2]
GAMES = 8
GENERATIONS = 2


def test_stages_advance_through_generations() -> None:
    state = RunState()
    seen = []
    for _ in range(9):
        seen.append((state.generation, state.stage))
        state.advance()
    assert seen == [(1, "generate"), (1, "train"), (1, "gate"), (1, "promote"),
                    (2, "generate"), (2, "train"), (2, "gate"), (2, "promote"),
                    (3, "generate")]


def test_state_round_trips_and_bad_state_files_are_errors(tmp_path: Path) -> None:
    state = RunState(generation=3, stage="gate", best="networks/gen-0002.pb.gz")
    state.history.append(Generation(1, 12, "networks/gen-0001.pb.gz", True,
                                    {"elo": 12.0, "elo_error": math.inf}, {"val_value_mse": 0.2}))
    save_state(tmp_path, state)
    assert load_state(tmp_path) == state
    assert not list(tmp_path.glob(".*tmp*")), "the temporary file was left behind"
    for text in ("{", '{"version": 1, "stage": "sleep"}', '{"version": 99}', '[1, 2]'):
        (tmp_path / "state.json").write_text(text)
        with pytest.raises(RunError, match="state.json"):
            load_state(tmp_path)


@pytest.mark.parametrize("result, player1_black, score", [
    ("whitewon", False, 1.0), ("whitewon", True, 0.0),
    ("blackwon", False, 0.0), ("blackwon", True, 1.0),
    ("draw", False, 0.5), ("draw", True, 0.5),
])
def test_candidate_score_follows_its_colour(result: str, player1_black: bool,
                                            score: float) -> None:
    assert gate.candidate_score(result, player1_black) == score


def test_gameready_lines_give_game_and_score() -> None:
    line = ("gameready trainingfile ./d/game_000003.gz gameid 3 player1 black "
            "result whitewon moves e2e4 e7e5")
    assert gate.parse_game(line) == (3, 0.0)
    assert gate.parse_game("gameready gameid 4 player1 white result draw moves") == (4, 0.5)
    assert gate.parse_game("tournamentstatus win 1 0 lose 0 0 draw 1 2") is None


def test_pair_elo_matches_the_logistic_curve() -> None:
    # 10 pairs: mean per-game score (2*0.25 + 5*0.5 + 3*0.75) / 10 = 0.525.
    elo, error = gate.sprt.pair_elo([0, 2, 5, 3, 0])
    assert elo == pytest.approx(-400 * math.log10(1 / 0.525 - 1))
    sd = math.sqrt((2 * 0.275 ** 2 + 5 * 0.025 ** 2 + 3 * 0.225 ** 2) / 10 / 10)
    low = -400 * math.log10(1 / (0.525 - 1.96 * sd) - 1)
    high = -400 * math.log10(1 / (0.525 + 1.96 * sd) - 1)
    assert error == pytest.approx((high - low) / 2)
    assert gate.sprt.pair_elo([0, 0, 0, 0, 0]) == (0.0, math.inf)


def test_elo_chain_adds_promoted_gates_only() -> None:
    def generation(number: int, promoted: bool, elo: float, error: float) -> Generation:
        return Generation(number, 10, f"n{number}", promoted, {"elo": elo, "elo_error": error}, {})
    chain = progress.elo_chain([generation(1, True, 30.0, 30.0), generation(2, False, -5.0, 20.0),
                                generation(3, True, 10.0, 40.0)])
    assert chain == [(0, 0.0, 0.0), (1, 30.0, 30.0), (3, 40.0, 50.0)]


def test_window_takes_the_newest_generations_until_it_is_full(tmp_path: Path) -> None:
    for folder, count in (("gen-0001", 5), ("gen-0002", 5), ("gen-0002-teacher", 2),
                          ("gen-0003", 5)):
        (tmp_path / folder).mkdir()
        for number in range(count):
            (tmp_path / folder / generate.game_name(number)).write_bytes(b"")
    names = lambda folders: [f.name for f in folders]  # noqa: E731
    assert names(generate.window_folders(tmp_path, 3, 5)) == ["gen-0003"]
    assert names(generate.window_folders(tmp_path, 3, 6)) == ["gen-0003", "gen-0002",
                                                              "gen-0002-teacher"]
    assert names(generate.window_folders(tmp_path, 2, 100)) == ["gen-0002", "gen-0002-teacher",
                                                                "gen-0001"]


# ---- the loop itself, at a tiny scale ----

def loop_command(run: Path, network: Path, build_dir: Path) -> list[str]:
    return [sys.executable, "-m", "training.loop", "--dir", str(run), "--network", str(network),
            "--build-dir", str(build_dir), "--generations", str(GENERATIONS),
            "--games", str(GAMES), "--visits", "4", "--parallelism", "8", "--steps", "10",
            "--batch-size", "64", "--train-threads", "2", "--gate-visits", "4",
            "--gate-games", "4", "--window-games", "12",
            "--train-arg=--validation-percent=10", "--train-arg=--shuffle-buffer=2000",
            "--train-arg=--epoch-steps=5", "--train-arg=--loader-workers=0"]


def expect_complete_run(run: Path) -> None:
    """What an uninterrupted run leaves, in counts and validity."""
    state = load_state(run)
    assert (state.generation, state.stage) == (GENERATIONS + 1, "generate")
    assert [g.number for g in state.history] == list(range(1, GENERATIONS + 1))
    for number in range(1, GENERATIONS + 1):
        folder = run / "games" / f"gen-{number:04d}"
        names = sorted(p.name for p in folder.iterdir())
        assert names == [generate.game_name(i) for i in range(GAMES)], folder
        for path in folder.iterdir():
            assert len(read_records(path)) > 0
        verdict = json.loads((run / "gates" / f"gen-{number:04d}.json").read_text())
        assert verdict["decision"] in ("H0", "H1", "undecided")
        assert state.history[number - 1].promoted == (verdict["decision"] == "H1")
    networks = sorted(p.name for p in (run / "networks").iterdir())
    assert networks == [f"gen-{n:04d}.pb.gz" for n in range(GENERATIONS + 1)]
    for name in networks:
        read_net(run / "networks" / name)
    promoted = [g.candidate for g in state.history if g.promoted]
    assert state.best == (promoted[-1] if promoted else "networks/gen-0000.pb.gz")
    assert (run / "progress.png").stat().st_size > 0


def test_a_run_completes_and_records_every_generation(tmp_path: Path, start_network: Path,
                                                      build_dir: Path) -> None:
    run = tmp_path / "run"
    result = subprocess.run(loop_command(run, start_network, build_dir), cwd=REPO,
                            capture_output=True, text=True, timeout=600)
    assert result.returncode == 0, result.stderr
    for stage in ("generate", "train", "gate"):
        assert f"gen 2 {stage}:" in result.stdout
    assert "games/hour" in result.stdout and "LLR" in result.stdout
    assert "samples_per_s" in result.stdout
    expect_complete_run(run)


# Each row: the first output line that starts with this text, then how long
# to wait before SIGKILL. Later rows are reached after restarting.
KILL_POINTS = [
    ("gen 1 generate: 3/", 0.0),
    ("gen 1 train:", 0.3),
    ("gen 1 gate:", 0.0),
    ("gen 1 promoted", 0.0),
    ("gen 1 rejected", 0.0),
    ("gen 2 generate: 7/", 0.0),
    ("gen 2 train:", 1.0),
]


def test_a_run_killed_at_any_stage_resumes_to_the_same_result(
        tmp_path: Path, start_network: Path, build_dir: Path) -> None:
    run = tmp_path / "run"
    command = loop_command(run, start_network, build_dir)
    pending = list(KILL_POINTS)
    kills = 0
    for _ in range(len(KILL_POINTS) + 2):
        process = subprocess.Popen(command, cwd=REPO, stdout=subprocess.PIPE,
                                   stderr=subprocess.DEVNULL, text=True)
        killed = False
        for line in process.stdout:
            hit = next((row for row in pending if line.startswith(row[0])), None)
            if hit is None:
                continue
            # A row whose moment has passed can no longer be reached.
            pending = pending[pending.index(hit) + 1:]
            time.sleep(hit[1])
            process.send_signal(signal.SIGKILL)
            killed = True
            kills += 1
            break
        process.stdout.close()
        process.wait(timeout=600)
        if not killed:
            assert process.returncode == 0
            break
    assert kills >= 5, "too few kill points were reached"
    expect_complete_run(run)
