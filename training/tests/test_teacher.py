"""The teacher-data generator: move distributions, UCI parsing, real games
with the teacher, and stopping and resuming."""
from __future__ import annotations

import gzip
import math
import os
import re
import stat
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

from training.reader import find_training_files, read_records
from training.teacher import (MATE_CP, Game, TeacherSettings, UciEngine, _score_of,
                              distribution, existing_games, generate, play_game)
from training.tests.conftest import run_tool


def test_distribution_is_a_softmax_over_centipawns() -> None:
    dist = distribution([("e2e4", 30.0), ("d2d4", 30.0 - 60.0 * math.log(2)), ("a2a3", -500.0)],
                        60.0)
    shares = dict(dist)
    assert sum(shares.values()) == pytest.approx(1.0)
    assert shares["e2e4"] == pytest.approx(2 * shares["d2d4"])
    assert shares["a2a3"] < 1e-3


@pytest.mark.parametrize("words, expected", [
    ("info depth 5 score cp 31 pv e2e4", 31.0),
    ("info depth 5 score cp -7 nodes 10 pv e2e4", -7.0),
    ("info depth 9 score mate 3 pv h5f7", MATE_CP - 3.0),
    ("info depth 9 score mate -2 pv h8g8", -MATE_CP + 2.0),
    ("info depth 0 score mate 0", -MATE_CP),
    ("info depth 3 score", None),
])
def test_score_parsing(words: str, expected) -> None:
    assert _score_of(words.split()) == expected


def test_game_text_lists_history_then_distributions() -> None:
    game = Game(7, opening=["e2e4"], plies=[("e7e5", [("e7e5", 0.75), ("c7c5", 0.25)])],
                result="1/2-1/2")
    assert game.text() == ("game 7\nstart startpos\nmove e2e4\nmove e7e5 e7e5:0.75 c7c5:0.25\n"
                           "result 1/2-1/2\nend\n")


def test_teacher_plays_a_balanced_game(teacher: str) -> None:
    engine = UciEngine(teacher, 16)
    try:
        settings = TeacherSettings(engine=teacher, nodes=300, multipv=4)
        game = play_game(engine, 3, settings, seed=5)
        check = engine.analyse(game.opening, "nodes 300", 1)
    finally:
        engine.close()
    low, high = settings.opening_plies
    assert low <= len(game.opening) <= high
    assert abs(check.best_cp) <= settings.balance_cp
    assert game.result in ("1-0", "0-1", "1/2-1/2")
    for _, dist in game.plies:
        assert 1 <= len(dist) <= 4 and sum(p for _, p in dist) == pytest.approx(1.0)
        assert len({m for m, _ in dist}) == len(dist)


def test_generated_files_are_valid_training_data(teacher_games: Path) -> None:
    files = find_training_files([teacher_games])
    assert len(files) == 40
    total = 0
    for path in files:
        records = read_records(path)
        total += len(records)
        assert np.allclose(records["visit_fractions"].sum(axis=1), 1.0, atol=1e-5)
        # Sides alternate and outcomes are from each side's point of view.
        assert np.all(np.diff(records["black_to_move"].astype(int)) != 0)
        assert len(set(records["outcome"] * np.where(records["black_to_move"], -1, 1))) == 1
    assert total >= 2000
    assert not any(p.name.startswith(".") for p in teacher_games.iterdir())


def test_stop_and_resume(tmp_path: Path, teacher: str, makerecords: Path) -> None:
    settings = TeacherSettings(engine=teacher, nodes=200, multipv=3, max_plies=60)
    played, positions, _ = generate(tmp_path, settings, games=3, positions=None, workers=2,
                                    seed=2, makerecords=str(makerecords), progress=False)
    assert played == 3 and positions == sum(existing_games(tmp_path).values())
    first = {p.name: p.read_bytes() for p in tmp_path.iterdir()}
    # A run stopped mid-game leaves a staging directory; resuming removes it
    # and plays only the games that are missing.
    (tmp_path / ".part-99").mkdir()
    (tmp_path / ".part-99" / "game_000003.gz").write_bytes(b"half")
    played, _, _ = generate(tmp_path, settings, games=5, positions=None, workers=2, seed=2,
                            makerecords=str(makerecords), progress=False)
    assert played == 2
    assert sorted(p.name for p in tmp_path.iterdir()) == [f"game_{n:06d}.gz" for n in range(5)]
    assert all((tmp_path / name).read_bytes() == data for name, data in first.items())
    # A position target counts what is there already.
    played, _, _ = generate(tmp_path, settings, games=None, positions=10, workers=2, seed=2,
                            makerecords=str(makerecords), progress=False)
    assert played == 0
    # A position target is met exactly: the game that reaches it is cut
    # there, and games still in flight are dropped.
    fresh = tmp_path.parent / (tmp_path.name + "-target")
    played, count, _ = generate(fresh, settings, games=None, positions=120, workers=2, seed=3,
                                makerecords=str(makerecords), progress=False)
    assert count == 120 and sum(existing_games(fresh).values()) == 120
    assert not any(p.name.startswith(".") for p in fresh.iterdir())


def _scripted_engine(tmp_path: Path) -> Path:
    """A minimal UCI engine (not a chess player: it always offers the same
    two replies, so the engine's rules end each game by repetition)."""
    script = tmp_path / "engine.py"
    script.write_text(f"""#!{sys.executable}
import sys
moves = ["g1f3", "g8f6", "f3g1", "f6g8"]
ply = 0
for line in sys.stdin:
    words = line.split()
    if not words: continue
    if words[0] == "uci": print("id name scripted\\nuciok", flush=True)
    elif words[0] == "isready": print("readyok", flush=True)
    elif words[0] == "position": ply = len(words) - 3 if "moves" in words else 0
    elif words[0] == "go":
        m = moves[ply % 4]
        print(f"info depth 1 multipv 1 score cp 0 pv {{m}}", flush=True)
        print(f"bestmove {{m}}", flush=True)
    elif words[0] == "quit": break
""")
    script.chmod(script.stat().st_mode | stat.S_IEXEC)
    return script


SCRIPTED = dict(opening_plies=(0, 0), sample_plies=0, max_plies=30)


def test_any_uci_engine_path_works(tmp_path: Path, makerecords: Path) -> None:
    settings = TeacherSettings(engine=str(_scripted_engine(tmp_path)), **SCRIPTED)
    out = tmp_path / "out"
    played, positions, _ = generate(out, settings, games=1, positions=None, workers=1, seed=1,
                                    makerecords=str(makerecords), progress=False)
    # The engine's rules end the shuffle by threefold repetition after 8 plies.
    assert played == 1 and positions == 8
    assert set(read_records(out / "game_000000.gz")["outcome"]) == {0}


def _garbage_with_trailer(positions: int) -> bytes:
    """A gzip header, junk, and a trailer that claims `positions` records."""
    return (b"\x1f\x8b\x08\x00" + bytes(6) + os.urandom(64) + bytes(4)
            + (positions * 8276).to_bytes(4, "little"))


@pytest.mark.parametrize("content", [b"", _garbage_with_trailer(5000),
                                     gzip.compress(bytes(8276 * 3))],
                         ids=["empty", "garbage", "zero records"])
def test_resume_plays_again_games_that_do_not_read_back(tmp_path: Path, makerecords: Path,
                                                        content: bytes) -> None:
    settings = TeacherSettings(engine=str(_scripted_engine(tmp_path)), **SCRIPTED)
    out = tmp_path / "out"
    out.mkdir()
    (out / "game_000000.gz").write_bytes(content)
    assert existing_games(out) == {}
    played, positions, _ = generate(out, settings, games=None, positions=8, workers=1, seed=1,
                                    makerecords=str(makerecords), progress=False)
    assert played == 1 and positions == 8
    assert len(read_records(out / "game_000000.gz")) == 8


def test_finished_games_are_checked_alike_by_one_process_and_by_several(
        tmp_path: Path, makerecords: Path) -> None:
    settings = TeacherSettings(engine=str(_scripted_engine(tmp_path)), **SCRIPTED)
    out = tmp_path / "out"
    generate(out, settings, games=3, positions=None, workers=1, seed=1,
             makerecords=str(makerecords), progress=False)
    (out / "game_000003.gz").write_bytes(_garbage_with_trailer(5000))
    (out / "game_000004.gz").write_bytes(b"")
    serial = existing_games(out)
    assert sorted(serial) == [0, 1, 2] and all(count > 0 for count in serial.values())
    assert existing_games(out, workers=3) == serial


@pytest.mark.parametrize("arguments, message", [
    (["--engine", "{tmp}/missing"], "teacher engine not found: {tmp}/missing"),
    (["--opening-plies", "10", "4"], "--opening-plies 10 4: MIN must be at least 0 and at most MAX"),
    (["--opening-plies", "-1", "4"], "--opening-plies -1 4: MIN must be at least 0"),
    (["--out", "{tmp}/file"], "--out {tmp}/file is not a directory"),
    (["--engine", "/bin/cat", "--handshake-timeout", "1"],
     'teacher /bin/cat did not answer "uci" with "uciok" within 1 s'),
    (["--nodes", "0"], "--nodes must be at least 1"),
])
def test_command_line_errors(tmp_path: Path, makerecords: Path, arguments: list[str],
                             message: str) -> None:
    (tmp_path / "file").write_text("not a directory")
    arguments = [a.format(tmp=tmp_path) for a in arguments]
    if "--out" not in arguments:
        arguments += ["--out", str(tmp_path / "out")]
    result = run_tool(sys.executable, "-m", "training.teacher", "--games", "1", "--workers", "1",
                      "--makerecords", makerecords, *arguments)
    assert result.returncode == 1, result.stderr
    assert f"error: {message.format(tmp=tmp_path)}" in result.stderr
    assert "Traceback" not in result.stderr


def test_position_target_ends_the_progress_bar_at_it(tmp_path: Path, teacher: str,
                                                     makerecords: Path) -> None:
    out = tmp_path / "out"
    result = run_tool(sys.executable, "-m", "training.teacher", "--out", out, "--positions", "50",
                      "--workers", "2", "--nodes", "100", "--multipv", "3", "--max-plies", "40",
                      "--makerecords", makerecords)
    assert result.returncode == 0, result.stderr
    assert "games, 50 positions" in result.stdout
    counts = [int(n) for n in re.findall(r"teacher: .*?(\d+)/50 ", result.stderr)]
    assert counts and counts[-1] == 50 and max(counts) == 50
    assert sum(len(read_records(p)) for p in find_training_files([out])) == 50


def _interrupt_teacher(args: list[str], ready) -> str:
    """Starts the teacher with `args`, sends it SIGINT once `ready()` holds (or
    after 60 s), and returns its standard error after checking that it said
    it stopped and exited cleanly."""
    import signal
    import time
    from training.tests.conftest import REPO_ROOT
    python = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable
    process = subprocess.Popen([python, "-m", "training.teacher", *args], cwd=REPO_ROOT,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    deadline = time.monotonic() + 60
    while not ready() and time.monotonic() < deadline:
        time.sleep(0.1)
    process.send_signal(signal.SIGINT)
    _, stderr = process.communicate(timeout=60)
    assert process.returncode == 0 and "stopped" in stderr
    return stderr


def test_interrupted_run_stops_a_running_makerecords(tmp_path: Path, teacher: str) -> None:
    """A stopped run must not leave a torvex-makerecords behind: it would go on
    writing into the staging directory that the run removes on its way out."""
    import signal
    marker = tmp_path / "makerecords.pid"
    fake = tmp_path / "makerecords"
    fake.write_text(f"#!/bin/sh\necho $$ > {marker}\nexec sleep 60\n")
    fake.chmod(0o755)
    _interrupt_teacher(["--out", str(tmp_path / "out"), "--games", "4", "--workers", "1",
                        "--nodes", "50", "--max-plies", "6", "--makerecords", str(fake)],
                       lambda: marker.exists() and marker.read_text().strip() != "")
    assert marker.exists(), "the fake makerecords never started"
    pid = int(marker.read_text())
    try:
        os.kill(pid, 0)
        alive = True
        os.kill(pid, signal.SIGKILL)
    except ProcessLookupError:
        alive = False
    assert not alive, "torvex-makerecords outlived the stopped run"
    assert not list((tmp_path / "out").glob(".part-*"))


def test_interrupted_run_keeps_finished_games(tmp_path: Path, teacher: str,
                                              makerecords: Path) -> None:
    out = tmp_path / "out"
    _interrupt_teacher(["--out", str(out), "--games", "500", "--workers", "2", "--nodes", "200",
                        "--makerecords", str(makerecords)],
                       lambda: bool(list(out.glob("game_*.gz"))))
    names = sorted(p.name for p in out.iterdir())
    assert 1 <= len(names) < 500 and not any(n.startswith(".") for n in names)
    for path in out.iterdir():
        assert len(read_records(path)) > 0


def test_a_teacher_that_dies_stops_the_run_with_its_error(tmp_path: Path,
                                                          makerecords: Path) -> None:
    from training.teacher import TeacherError
    settings = TeacherSettings(engine="/bin/false")
    with pytest.raises(TeacherError, match="/bin/false exited"):
        generate(tmp_path, settings, games=4, positions=None, workers=2, seed=1,
                 makerecords=str(makerecords), progress=False)
    assert list(tmp_path.iterdir()) == []


def _faulty_engine(tmp_path: Path, fault: str, times: int) -> Path:
    """The scripted engine of above, with a fault that strikes `times` times
    over the whole run (counted in a file beside it): "exit" quits at the
    third search of a process, "hang" stops answering at the first
    "isready" of a process that has searched (the next game's start)."""
    base = _scripted_engine(tmp_path).read_text()
    counter = tmp_path / "faults"
    counter.write_text("")
    script = tmp_path / f"engine-{fault}.py"
    script.write_text(base.replace("ply = 0\n", f"""ply = 0
searches = 0
hung = False
def strike():
    with open({str(counter)!r}, "r+") as f:
        if len(f.read()) >= {times}: return False
        f.write("x")
        return True
""", 1).replace("    if not words: continue\n", f"""    if not words or hung: continue
    if words[0] == "go":
        searches += 1
        if {fault!r} == "exit" and searches == 3 and strike(): sys.exit(1)
    if words[0] == "isready" and {fault!r} == "hang" and searches and strike():
        hung = True
        continue
""", 1))
    script.chmod(script.stat().st_mode | stat.S_IEXEC)
    return script


@pytest.mark.parametrize("fault,times,completes", [
    ("exit", 1, True),   # died mid-game: started again, the game played again
    ("hang", 1, True),   # silent at a game's start
    ("exit", 3, False),  # dies every time: the run stops with the error
])
def test_a_teacher_that_dies_mid_run_is_started_again(tmp_path: Path, makerecords: Path,
                                                      fault: str, times: int,
                                                      completes: bool) -> None:
    from training.teacher import ENGINE_ATTEMPTS, TeacherError
    assert times <= ENGINE_ATTEMPTS

    def run(engine: Path, out: Path):
        settings = TeacherSettings(engine=str(engine), handshake_timeout_s=0.5, **SCRIPTED)
        return generate(out, settings, games=2, positions=None, workers=1, seed=1,
                        makerecords=str(makerecords), progress=False)

    sound = tmp_path / "sound"
    sound.mkdir()
    run(_faulty_engine(sound, fault, 0), sound / "out")
    flaky = tmp_path / "flaky"
    flaky.mkdir()
    if not completes:
        with pytest.raises(TeacherError, match=f"exited \\({ENGINE_ATTEMPTS} times"):
            run(_faulty_engine(flaky, fault, times), flaky / "out")
        return
    played, _, _ = run(_faulty_engine(flaky, fault, times), flaky / "out")
    assert played == 2
    assert (flaky / "faults").read_text() == "x" * times, "the fault never struck"
    # The games played again are the games a sound engine plays.
    for number in range(2):
        name = f"game_{number:06d}.gz"
        assert np.array_equal(read_records(flaky / "out" / name),
                              read_records(sound / "out" / name))
