"""The teacher's record of how its games begin, and the count of games that
share their first plies with another game."""
from __future__ import annotations

from pathlib import Path

from training.teacher import prefix_file, shared_prefixes

A = "e2e4 e7e5 g1f3 b8c6 f1b5 a7a6 b5a4 g8f6 e1g1 f8e7 f1e1 b7b5"
B = "d2d4 d7d5 c2c4 e7e6 b1c3 g8f6 c1g5 f8e7 e2e3 e8g8 g1f3 h7h6"
C = "e2e4 e7e5 g1f3 b8c6 f1b5 a7a6 b5a4 g8f6 e1g1 f8e7 f1e1 d7d6"  # A but the last ply.


def test_games_sharing_their_first_plies_are_counted(tmp_path: Path) -> None:
    assert shared_prefixes(tmp_path / "games") == (0, 0)
    # Game 3 is listed twice (a resumed run played it again): it counts once.
    lines = [f"0 {A}", f"1 {B}", f"2 {A}", f"3 {C}", f"4 {A}", f"3 {C}", f"5 {B[:-5]}"]
    out = tmp_path / "games"
    assert prefix_file(out) == tmp_path / "games.prefixes"
    prefix_file(out).write_text("\n".join(lines) + "\n")
    assert shared_prefixes(out) == (6, 3)


def test_teacher_games_list_their_prefixes(teacher_games: Path) -> None:
    listed, sharing = shared_prefixes(teacher_games)
    assert listed == 40
    assert sharing <= 2  # Random openings of 4 to 10 plies: repeats are rare.
    first = prefix_file(teacher_games).read_text().splitlines()[0].split()
    assert len(first) == 13 and first[0].isdigit()
