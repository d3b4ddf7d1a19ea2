"""The match tool's match file: games written as they end, a match continued
from its file with --resume, and files of another match refused."""
from __future__ import annotations

import os
import re
import signal
import subprocess
from pathlib import Path

import pytest

TOOLS = Path(__file__).resolve().parents[2] / "tools"

# The first two openings of the built-in set; game 2k is opening k with
# Torvex white, game 2k + 1 the same opening with Torvex black.
OPENINGS = ["Ruy Lopez, Morphy Defence", "Italian Game"]


def game_text(round_number: int, result: str, *, opening: str | None = None,
              torvex_white: bool | None = None, clock: str = "10+0.1") -> str:
    index = round_number - 1
    if opening is None:
        opening = OPENINGS[(index // 2) % len(OPENINGS)]
    if torvex_white is None:
        torvex_white = index % 2 == 0
    white, black = ("Torvex", "Stockfish") if torvex_white else ("Stockfish", "Torvex")
    return (f'[Event "Torvex match"]\n[Round "{round_number}"]\n[White "{white}"]\n'
            f'[Black "{black}"]\n[Result "{result}"]\n[Opening "{opening}"]\n'
            f'[TimeControl "{clock}"]\n[Termination "checkmate"]\n\n1. e4 e5 {result}\n\n')


# Torvex wins round 1 (white), loses round 2 (black), draws round 3 and
# wins round 4 (black): pairs of 1 and 1.5 points. Listed out of order.
FOUR_GAMES = (game_text(3, "1/2-1/2") + game_text(1, "1-0") + game_text(4, "0-1") +
              game_text(2, "1-0"))


def run_match(python: str, *args: str, timeout: float = 60) -> subprocess.CompletedProcess:
    return subprocess.run([python, str(TOOLS / "match.py"), *args],
                          capture_output=True, text=True, timeout=timeout)


def test_resume_counts_the_games_of_the_file(tmp_path: Path, chess_python: str) -> None:
    # Every game of the match is in the file: nothing is played (the engine
    # path is never opened) and the summary and the test come from the file.
    pgn = tmp_path / "match.pgn"
    pgn.write_text(FOUR_GAMES)
    result = run_match(chess_python, "--torvex", str(tmp_path / "absent"), "--games", "4",
                       "--sprt", "0,10", "--pgn", str(pgn), "--resume")
    assert result.returncode == 0, result.stdout + result.stderr
    assert "resumed 4 games from" in result.stdout
    assert "total +2 =1 -1" in result.stdout
    assert "pentanomial 0-2 points per pair: 0 0 1 1 0" in result.stdout
    assert "4 games at 10s+0.1s" in result.stdout
    assert pgn.read_text() == FOUR_GAMES


@pytest.mark.parametrize("bad_game, message", [
    (game_text(1, "1-0", opening="Italian Game"), "this match plays Torvex against"),
    (game_text(1, "1-0", torvex_white=False), "this match plays Torvex against"),
    (game_text(1, "1-0", clock="5+0.1"), "played at 5+0.1, not 10+0.1"),
    (game_text(1, "1-0", clock="-"), "played at -, not 10+0.1"),
    (game_text(2, "0-1"), "the round appears twice"),
    (game_text(5, "1-0"), "not a round of this match of 4 games"),
    (game_text(1, "*"), "no result"),
])
def test_resume_refuses_a_file_of_another_match(tmp_path: Path, chess_python: str,
                                                bad_game: str, message: str) -> None:
    pgn = tmp_path / "match.pgn"
    pgn.write_text(game_text(2, "1-0") + bad_game)
    result = run_match(chess_python, "--torvex", str(tmp_path / "absent"), "--games", "4",
                       "--pgn", str(pgn), "--resume")
    assert result.returncode != 0
    assert message in result.stderr
    assert "Traceback" not in result.stderr


def test_resume_refuses_games_of_another_control(tmp_path: Path, chess_python: str) -> None:
    # Games on the clock do not continue a match at fixed nodes, nor games
    # at other nodes.
    pgn = tmp_path / "match.pgn"
    for text, message in [(game_text(1, "1-0"), "played at 10+0.1, not 50 nodes a move"),
                          (game_text(1, "1-0", clock="-").replace(
                              "[Termination", '[NodesPerMove "80"]\n[Termination'),
                           "played at 80 nodes a move, not 50 nodes a move")]:
        pgn.write_text(text)
        result = run_match(chess_python, "--torvex", str(tmp_path / "absent"), "--games", "4",
                           "--nodes", "50", "--pgn", str(pgn), "--resume")
        assert result.returncode != 0
        assert message in result.stderr


def test_an_existing_match_file_is_not_overwritten(tmp_path: Path, chess_python: str) -> None:
    pgn = tmp_path / "match.pgn"
    pgn.write_text(FOUR_GAMES)
    result = run_match(chess_python, "--torvex", str(tmp_path / "absent"), "--games", "4",
                       "--pgn", str(pgn))
    assert result.returncode == 2
    assert "exists: --resume continues its match" in result.stderr
    assert pgn.read_text() == FOUR_GAMES
    result = run_match(chess_python, "--games", "4", "--resume")
    assert result.returncode == 2 and "--resume continues the match in a --pgn file" in result.stderr


def test_a_killed_match_is_continued_from_its_file(tmp_path: Path, chess_python: str,
                                                   tiny_engine: tuple[Path, Path]) -> None:
    """A match killed outright (as when the machine's session ends) keeps
    the games it finished, and --resume plays the rest of it."""
    torvex, net = tiny_engine
    pgn = tmp_path / "match.pgn"
    command = [chess_python, "-u", str(TOOLS / "match.py"), "--torvex", str(torvex),
               f"--torvex-arg=--weights={net}", "--torvex-option", "Threads=1",
               "--opponent-torvex", "--sprt=-50,50", "--games", "4", "--base", "0.3",
               "--inc", "0.01", "--pgn", str(pgn)]
    match = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True, start_new_session=True)
    try:
        first = match.stdout.readline()
        assert first.startswith("game "), first + match.stderr.read()
    finally:
        os.killpg(match.pid, signal.SIGKILL)
        match.communicate()
    kept = pgn.read_text().count("[Event ")
    assert 1 <= kept < 4

    result = subprocess.run(command + ["--resume"], capture_output=True, text=True,
                            timeout=240)
    assert result.returncode == 0, result.stdout + result.stderr
    assert f"resumed {kept} games from" in result.stdout
    assert sum(line.startswith("game ") for line in result.stdout.splitlines()) == 4 - kept
    assert "4 games at 0.3s+0.01s" in result.stdout
    assert "pairs 2" in result.stdout
    rounds = sorted(int(r) for r in re.findall(r'\[Round "(\d+)"\]', pgn.read_text()))
    assert rounds == [1, 2, 3, 4]


def test_a_match_at_fixed_nodes(tmp_path: Path, chess_python: str,
                                tiny_engine: tuple[Path, Path]) -> None:
    """--nodes plays without a clock: no game can be lost on time, and the
    games say how many nodes a move searched."""
    torvex, net = tiny_engine
    pgn = tmp_path / "match.pgn"
    result = run_match(chess_python, "--torvex", str(torvex), f"--torvex-arg=--weights={net}",
                       "--torvex-option", "Threads=1", "--opponent-torvex", "--games", "2",
                       "--nodes", "20", "--base", "0.001", "--pgn", str(pgn), timeout=240)
    assert result.returncode == 0, result.stdout + result.stderr
    assert "2 games at 20 nodes a move" in result.stdout
    text = pgn.read_text()
    assert text.count('[NodesPerMove "20"]') == 2 and text.count('[TimeControl "-"]') == 2
    assert "time forfeit" not in text


def test_an_engine_that_reports_an_error_stops_the_match(tmp_path: Path, chess_python: str,
                                                         tiny_engine: tuple[Path, Path]) -> None:
    """An engine that cannot read its weights says "error ..." and still
    plays a legal move; the match stops at once instead of scoring such
    games, and the games not yet started are not played."""
    torvex, net = tiny_engine
    pgn = tmp_path / "match.pgn"
    result = run_match(chess_python, "--torvex", str(torvex),
                       f"--torvex-arg=--weights={tmp_path / 'absent.pb.gz'}",
                       "--torvex-option", "Threads=1", "--opponent-torvex",
                       f"--opponent-arg=--weights={net}", "--games", "40",
                       "--concurrency", "1", "--base", "0.3", "--inc", "0.01",
                       "--pgn", str(pgn), timeout=120)
    assert result.returncode == 1, result.stdout + result.stderr
    assert "Torvex reported 'error Cannot read weights from" in result.stderr
    assert "in game 1: the match stops" in result.stderr
    assert not result.stdout.count("game ")
    assert not pgn.exists() or "[Event " not in pgn.read_text()
