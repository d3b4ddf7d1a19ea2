"""torvex-makerecords' handling of its input: every malformed or illegal
game is refused with the file and line, before any file is written, and
non-regular input never blocks."""
from __future__ import annotations

import os
import subprocess
from pathlib import Path

import pytest

from training.reader import read_records
from training.tests.conftest import run_tool

START = "game 1\nstart startpos\n"


@pytest.mark.parametrize("text, message", [
    (START + "move e2e5 e2e5:1\nresult *\nend\n", ':3: illegal move "e2e5"'),
    (START + "move e2e4 e2e4:0.5 e7e5:0.5\nresult *\nend\n", ':3: illegal move "e7e5"'),
    (START + "move e2e4 e2e4:0.5 d2d4:0.3\nresult *\nend\n", ":3: shares sum to 0.8"),
    (START + "move e2e4 e2e4:0.5 e2e4:0.5\nresult *\nend\n", ':3: move "e2e4" listed twice'),
    (START + "move e2e4 e2e4:-1 d2d4:2\nresult *\nend\n", ':3: bad share "-1"'),
    (START + "move e2e4 e2e4:nan\nresult *\nend\n", ':3: bad share "nan"'),
    (START + "move e2e4 e2e4\nresult *\nend\n", ':3: bad distribution entry "e2e4"'),
    (START + "move e2e4 e2e4:1\nmove e7e5\nresult *\nend\n",
     ":4: a move without distribution after recorded ones"),
    (START + "move zz e2e4:1\nresult *\nend\n", ':3: bad move "zz"'),
    (START + "move e2e4 e2e4:1\nresult 2-0\nend\n", ':4: bad result "2-0"'),
    (START + "move e2e4 e2e4:1\nend\n", ':4: game without "result"'),
    (START + "move e2e4 e2e4:1\nresult *\n", 'last game has no "end"'),
    ("game 1\nmove e2e4\n", ':2: "move" before "start"'),
    ("move e2e4\n", ':1: "move" outside a game'),
    ("game -3\n", ':1: bad game number "-3"'),
    (START + "castle\n", ':3: unknown keyword "castle"'),
    ("game 1\nstart fen 8/8/8/8/8/8/8/8 w - - 0 1\nresult *\nend\n", "Bad fen string"),
])
def test_bad_input_is_refused(tmp_path: Path, makerecords: Path, text: str,
                              message: str) -> None:
    games = tmp_path / "games.txt"
    # A good game first: nothing may be written when a later one is bad.
    games.write_text("game 0\nstart startpos\nmove e2e4 e2e4:1\nresult *\nend\n" + text)
    out = tmp_path / "out"
    result = run_tool(makerecords, f"--input={games}", f"--out-dir={out}")
    assert result.returncode == 1
    if message.startswith(":"):  # Line numbers count the good game too.
        line, rest = message[1:].split(":", 1)
        message = f":{int(line) + 5}:{rest}"
    assert message in result.stderr, result.stderr
    assert not out.exists()


def test_castling_as_king_takes_rook_and_the_rules_cut_a_game(tmp_path: Path,
                                                              makerecords: Path) -> None:
    castling = "game 2\nstart fen r3k2r/8/8/8/8/8/8/R3K2R w KQkq - 0 1\n"
    games = tmp_path / "games.txt"
    # Fool's mate, with moves written after the mate: the game ends at the
    # mate and takes its result, whatever the result line says.
    games.write_text(
        castling + "move e1h1 e1h1:0.5 e1c1:0.5\nresult *\nend\n"
        "game 3\nstart startpos\nmove f2f3 f2f3:1\nmove e7e5 e7e5:1\nmove g2g4 g2g4:1\n"
        "move d8h4 d8h4:1\nmove a2a3 a2a3:1\nresult 1-0\nend\n")
    out = tmp_path / "out"
    result = run_tool(makerecords, f"--input={games}", f"--out-dir={out}")
    assert result.returncode == 0, result.stderr
    assert "game 2: 1 records" in result.stdout and "game 3: 4 records" in result.stdout
    fractions = read_records(out / "game_000002.gz")["visit_fractions"][0]
    assert sorted(fractions[fractions > 0]) == [0.5, 0.5]  # Both castlings, each in its own form.
    outcome = read_records(out / "game_000003.gz")["outcome"]
    assert list(outcome) == [-1, 1, -1, 1]  # Black won: white's positions lost.

    # The king's two-square move and king takes rook are the same move.
    games.write_text(castling + "move e1g1 e1g1:0.5 e1h1:0.5\nresult *\nend\n")
    result = run_tool(makerecords, f"--input={games}", f"--out-dir={out}")
    assert result.returncode == 1 and 'move "e1h1" listed twice' in result.stderr


def test_non_regular_input_never_blocks(tmp_path: Path, makerecords: Path) -> None:
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    for path in (fifo, tmp_path, tmp_path / "missing"):
        result = subprocess.run([str(makerecords), f"--input={path}", f"--out-dir={tmp_path}"],
                                capture_output=True, text=True, timeout=20)
        assert result.returncode == 1 and "not a readable regular file" in result.stderr
