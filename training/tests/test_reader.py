"""The reader against the engine: torvex-makerecords writes records of known
positions through the engine's encoder and also dumps the encoder's 112
planes; the planes the reader rebuilds from the records must equal them bit
for bit. Plus the reader's handling of bad files, the split and batching."""
from __future__ import annotations

import gzip
import os
import random
import re
from pathlib import Path

import numpy as np
import pytest

from training.reader import (RECORD_DTYPE, RecordError, decode_planes,
                             expand_planes, find_training_files, iterate_records,
                             read_plane_file, read_records, sequential_batches,
                             shuffled_batches, split_files)
from training.moves import disallowed_slots, slot_of
from training.tests.conftest import run_tool


def _game(number: int, start: str, moves: str, result: str = "*", history: int = 0) -> str:
    """A game whose moves after the first `history` are all recorded, each
    with the played move as the whole distribution."""
    lines = [f"game {number}", f"start {start}"]
    for i, move in enumerate(moves.split()):
        lines.append(f"move {move}" if i < history else f"move {move} {move}:1")
    return "\n".join(lines + [f"result {result}", "end"]) + "\n"


# Known positions: castling rights lost by castling and by rook moves on both
# sides, en passant (by a double step in the game and from a FEN), black to
# move at the start, long rule-50 counts, short histories and repetitions.
GAMES = "".join([
    _game(1, "startpos",
          "e2e4 d7d5 e4e5 f7f5 e5f6 g8f6 g1f3 b8c6 f1e2 c8f5 e1g1 d8d7 b1c3 e8c8 "
          "f1e1 h8g8 a2a4 g7g5", result="1-0"),
    _game(2, "fen rnbqkbnr/ppp1pppp/8/8/3pP3/5N2/PPPP1PPP/RNBQKB1R b KQkq e3 0 3",
          "d4e3 d2e3 e7e5 f1c4", result="0-1"),
    _game(3, "fen 8/8/4k3/8/8/3K4/6R1/8 w - - 90 120",
          "g2g3 e6e5 g3g4 e5e6 g4g5 e6d6 g5g6 d6e5 g6g7 e5e6 g7g8", result="1/2-1/2"),
    _game(4, "fen r3k2r/p6p/8/8/8/8/P6P/R3K2R w Kq - 0 1",
          "h1g1 e8c8 g1h1 c8b8 a1c1 h8g8", result="*"),
    _game(5, "startpos", "g1f3 g8f6 f3g1 f6g8 g1f3 g8f6 f3g1 f6g8 b1c3", history=1),
])


def _make(makerecords: Path, tmp_path: Path, text: str, fill: str) -> tuple[list[Path], Path]:
    games = tmp_path / f"games-{fill}.txt"
    games.write_text(text)
    out = tmp_path / f"out-{fill}"
    planes = tmp_path / f"planes-{fill}.bin"
    result = run_tool(makerecords, f"--input={games}", f"--out-dir={out}",
                      f"--history-fill={fill}", f"--dump-planes={planes}")
    assert result.returncode == 0, result.stderr
    return sorted(out.iterdir()), planes


@pytest.mark.parametrize("fill", ["no", "fen_only", "always"])
def test_decoded_planes_equal_the_engine_encoder(makerecords: Path, tmp_path: Path,
                                                 fill: str) -> None:
    files, plane_file = _make(makerecords, tmp_path, GAMES, fill)
    records = np.concatenate([read_records(f) for f in files])
    engine_masks, engine_values = read_plane_file(plane_file)
    masks, values = decode_planes(records)
    assert masks.shape == engine_masks.shape == (len(records), 112)
    mismatches = np.argwhere(masks != engine_masks)
    assert mismatches.size == 0, f"first differing (record, plane): {mismatches[:5].tolist()}"
    assert np.array_equal(values.view(np.uint32), engine_values.view(np.uint32))

    # The fixture really covers what it claims.
    assert {tuple(r) for r in masks[:, 104:108] != 0} >= {(True,) * 4, (False,) * 4,
                                                          (False, True, True, False)}
    assert (masks[:, 108] != 0).any() and (masks[:, 108] == 0).any()
    assert values[:, 109].max() == 99.0
    repeated = masks[:, 12] != 0
    assert repeated.any()


def test_records_carry_fractions_and_outcomes(makerecords: Path, tmp_path: Path) -> None:
    files, _ = _make(makerecords, tmp_path, GAMES, "fen_only")
    by_name = {f.name: read_records(f) for f in files}
    assert set(by_name) == {f"game_{n:06d}.gz" for n in range(1, 6)}
    first = by_name["game_000001.gz"]
    assert len(first) == 18
    assert np.allclose(first["visit_fractions"].sum(axis=1), 1.0)
    # 1-0: +1 where white is to move, -1 where black is.
    assert list(first["outcome"]) == [1 if b == 0 else -1 for b in first["black_to_move"]]
    second = by_name["game_000002.gz"]
    assert second["black_to_move"][0] == 1 and list(second["outcome"][:2]) == [1, -1]
    # The 50-move rule ends game 3 at 100 plies: records for counts 90 to 99.
    assert list(by_name["game_000003.gz"]["fifty_move_plies"]) == list(range(90, 100))
    # The third occurrence of the start position ends game 5 by repetition.
    fifth = by_name["game_000005.gz"]
    assert len(fifth) == 7 and set(fifth["outcome"]) == {0}


def test_expand_planes_places_square_i_at_row_i_div_8() -> None:
    masks = np.zeros((1, 112), dtype=np.uint64)
    values = np.ones((1, 112), dtype=np.float32)
    masks[0, 0] = 1 << 0           # a1
    masks[0, 1] = 1 << 15          # h2
    masks[0, 2] = 1 << 63          # h8
    masks[0, 109] = np.uint64(0xFFFFFFFFFFFFFFFF)
    values[0, 109] = 37.0
    dense = expand_planes(masks, values)
    assert dense.shape == (1, 112, 8, 8)
    assert dense[0, 0, 0, 0] == 1 and dense[0, 0].sum() == 1
    assert dense[0, 1, 1, 7] == 1 and dense[0, 1].sum() == 1
    assert dense[0, 2, 7, 7] == 1 and dense[0, 2].sum() == 1
    assert np.all(dense[0, 109] == 37.0)
    assert dense[0, 3:109].sum() == 0


def _stored(square: int) -> np.uint64:
    """The stored form of a one-square mask (bits reversed within bytes)."""
    return np.uint64(1 << (square // 8 * 8 + 7 - square % 8))


def _valid_records(count: int, version: int = 3) -> np.ndarray:
    """Records of one legal position: our rook a1, our king e1, their king e8,
    every visit on a1b1 (slot 0), won by the side to move."""
    records = np.zeros(count, dtype=RECORD_DTYPE)
    records["format_version"] = version
    records["plane_masks"][:, 3] = _stored(0)
    records["plane_masks"][:, 5] = _stored(4)
    records["plane_masks"][:, 11] = _stored(60)
    records["visit_fractions"][:, 0] = 1.0
    records["outcome"] = 1
    return records


def _records(count: int, version: int = 3) -> bytes:
    return _valid_records(count, version).tobytes()


def _bad_files(tmp_path: Path) -> dict[str, Path]:
    good = tmp_path / "good.gz"
    good.write_bytes(gzip.compress(_records(3)))
    truncated = tmp_path / "truncated.gz"
    truncated.write_bytes(good.read_bytes()[:-12])
    partial = tmp_path / "partial.gz"
    partial.write_bytes(gzip.compress(_records(2)[:-100]))
    version = tmp_path / "version.gz"
    version.write_bytes(gzip.compress(_records(2, version=5)))
    garbage = tmp_path / "garbage.gz"
    garbage.write_bytes(b"\x1f\x8b" + os.urandom(200))
    empty = tmp_path / "empty.gz"
    empty.write_bytes(gzip.compress(b""))
    fifo = tmp_path / "fifo.gz"
    os.mkfifo(fifo)
    directory = tmp_path / "directory.gz"
    directory.mkdir()
    return {"good": good, "truncated": truncated, "partial": partial, "version": version,
            "garbage": garbage, "empty": empty, "fifo": fifo, "directory": directory}


@pytest.mark.parametrize("name", ["truncated", "partial", "version", "garbage", "empty",
                                  "fifo", "directory"])
def test_bad_files_are_reported_with_their_name(tmp_path: Path, name: str) -> None:
    path = _bad_files(tmp_path)[name]
    with pytest.raises(RecordError, match=str(path)):
        read_records(path)


def test_bad_files_are_skipped_in_a_stream(tmp_path: Path) -> None:
    files = _bad_files(tmp_path)
    errors: list[str] = []
    order = [files["truncated"], files["good"], files["fifo"], files["version"], files["good"]]
    read = list(iterate_records(order, errors.append))
    assert [len(r) for r in read] == [3, 3]
    assert len(errors) == 3 and "truncated.gz" in errors[0] and "fifo.gz" in errors[1]
    batches = list(sequential_batches(order, 4, on_error=errors.append))
    assert [len(b) for b in batches] == [4, 2]


def test_split_is_by_file_stable_and_disjoint(tmp_path: Path) -> None:
    files = [tmp_path / f"game_{n:06d}.gz" for n in range(400)]
    train, validation = split_files(files, 10.0)
    assert set(train).isdisjoint(validation) and len(train) + len(validation) == 400
    assert 20 <= len(validation) <= 60
    # Adding files moves none of the earlier ones.
    train2, validation2 = split_files(files + [tmp_path / "game_999999.gz"], 10.0)
    assert set(validation) <= set(validation2) and set(train) <= set(train2)


def test_find_training_files_skips_hidden_staging(tmp_path: Path) -> None:
    (tmp_path / "a.gz").write_bytes(b"")
    (tmp_path / "sub").mkdir()
    (tmp_path / "sub" / "b.gz").write_bytes(b"")
    (tmp_path / ".part-1").mkdir()
    (tmp_path / ".part-1" / "c.gz").write_bytes(b"")
    assert [p.name for p in find_training_files([tmp_path])] == ["a.gz", "b.gz"]


@pytest.mark.parametrize("buffer_size", [5, 1000])
def test_shuffled_batches_serve_every_position(tmp_path: Path, buffer_size: int) -> None:
    files = []
    for f in range(6):
        records = _valid_records(7)
        records["fifty_move_plies"] = np.arange(7) + 10 * f  # A label per position.
        path = tmp_path / f"game_{f}.gz"
        path.write_bytes(gzip.compress(records.tobytes()))
        files.append(path)
    stream = shuffled_batches(files, 6, buffer_size, random.Random(3))
    seen = []
    for _ in range(7):  # 42 positions in batches of 6.
        batch = next(stream)
        assert len(batch) == 6
        seen.extend(batch.values[:, 109].astype(int).tolist())
    # With a small buffer positions from the start of the second pass mix in.
    if buffer_size > 42:
        assert sorted(seen) == sorted(10 * f + i for f in range(6) for i in range(7))
    assert len(set(seen)) >= 30
    assert seen[:7] != sorted(seen[:7])


def test_shuffle_buffer_keeps_no_file_alive(tmp_path: Path, monkeypatch) -> None:
    # Positions waiting in the buffer must not hold on to the arrays of the
    # files they came from, or memory grows with every game read.
    import gc
    import weakref
    import training.reader as reader
    files = []
    for f in range(40):
        path = tmp_path / f"game_{f}.gz"
        path.write_bytes(gzip.compress(_valid_records(7).tobytes()))
        files.append(path)
    arrays = []
    real_read = reader.read_records

    def read_and_watch(path):
        records = real_read(path)
        arrays.append(weakref.ref(records))
        return records

    monkeypatch.setattr(reader, "read_records", read_and_watch)
    stream = shuffled_batches(files, 4, 20, random.Random(5))
    for _ in range(40):
        next(stream)
    gc.collect()
    assert len(arrays) >= 25
    # Only the file being read may still be alive.
    assert sum(ref() is not None for ref in arrays) <= 1


def test_command_line_names_bad_files(tmp_path: Path) -> None:
    import sys
    files = _bad_files(tmp_path)
    files["fifo"].unlink()
    files["directory"].rmdir()
    python = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable
    result = run_tool(python, "-m", "training.reader", tmp_path)
    assert result.returncode == 1
    assert "bad file:" in result.stdout and "truncated.gz" in result.stdout
    assert "1 good files, 5 bad, 3 positions" in result.stdout
    assert "win 1.000" in result.stdout


def _poison(records: np.ndarray, case: str) -> None:
    fractions = records["visit_fractions"]
    if case == "outcome 100":
        records["outcome"][1] = 100
    elif case == "outcome -2":
        records["outcome"][0] = -2
    elif case == "castling flag 2":
        records["us_castle_long"][2] = 2
    elif case == "black_to_move 7":
        records["black_to_move"][0] = 7
    elif case == "move number 3":
        records["move_number"][1] = 3
    elif case == "NaN":
        fractions[1, 0] = np.nan
    elif case == "infinity":
        fractions[2, 0] = np.inf
    elif case == "negative":
        fractions[0, 0], fractions[0, 1] = 1.5, -0.5  # a1b1, a1c1: still sums to 1.
    elif case == "sum 0.99":
        fractions[1, 0] = 0.99
    elif case == "sum 0":
        fractions[2, 0] = 0.0
    elif case == "illegal slot":
        fractions[1, 0] = 0.5
        fractions[1, slot_of("a7a8q")] = 0.5  # No pawn there.
    else:
        raise AssertionError(case)


@pytest.mark.parametrize("case, message", [
    ("outcome 100", "record 1 has outcome 100, not -1, 0 or 1"),
    ("outcome -2", "record 0 has outcome -2"),
    ("castling flag 2", "record 2 has us_castle_long 2, not 0 or 1"),
    ("black_to_move 7", "record 0 has black_to_move 7"),
    ("move number 3", "record 1 has move_number 3"),
    ("NaN", "record 1 has a visit fraction that is not finite"),
    ("infinity", "record 2 has a visit fraction that is not finite"),
    ("negative", "record 0 has a negative visit fraction"),
    ("sum 0.99", "record 1 has visit fractions summing to 0.99, not 1"),
    ("sum 0", "record 2 has visit fractions summing to 0, not 1"),
    ("illegal slot", "record 1 has visits on a7a8q"),
])
def test_records_with_impossible_values_are_refused(tmp_path: Path, case: str,
                                                    message: str) -> None:
    records = _valid_records(3)
    _poison(records, case)
    path = tmp_path / "poisoned.gz"
    path.write_bytes(gzip.compress(records.tobytes()))
    with pytest.raises(RecordError, match=f"^{path}: {re.escape(message)}"):
        read_records(path)


def _pieces(placement: str) -> np.ndarray:
    """The 12 piece masks of a FEN placement seen from the side to move
    (upper case: the side to move)."""
    masks = np.zeros(12, dtype=np.uint64)
    for rank, row in enumerate(reversed(placement.split("/"))):
        file = 0
        for char in row:
            if char.isdigit():
                file += int(char)
                continue
            kind = "pnbrqk".index(char.lower()) + (6 if char.islower() else 0)
            masks[kind] |= np.uint64(1 << (rank * 8 + file))
            file += 1
    return masks


START = "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR"
CASTLES = "r3k2r/8/8/8/8/8/8/R3K2R"


@pytest.mark.parametrize("placement, rights, move, allowed", [
    (START, (1, 1), "e2e4", True),
    (START, (1, 1), "e2e3", True),
    (START, (1, 1), "e2e5", False),        # No pawn move of three squares.
    (START, (1, 1), "g1f3", True),
    (START, (1, 1), "g1e2", False),        # Own pawn on the target.
    (START, (1, 1), "f1c4", False),        # Bishop blocked by its pawn.
    (START, (1, 1), "a1a3", False),        # Rook blocked.
    (START, (1, 1), "e7e5", False),        # Not a piece of the side to move.
    (START, (1, 1), "e1h1", False),        # Castling with pieces in the way.
    (CASTLES, (1, 1), "e1h1", True),       # King-side castling slot.
    (CASTLES, (1, 1), "e1a1", True),       # Queen-side castling slot.
    (CASTLES, (0, 1), "e1h1", False),      # No king-side right.
    (CASTLES, (1, 0), "e1a1", False),      # No queen-side right.
    ("r3k2r/8/8/8/8/8/8/R3KB1R", (1, 1), "e1h1", False),
    (CASTLES, (1, 1), "e1g1", False),      # Castling is not the king's plain two-step.
    (CASTLES, (1, 1), "e1f2", True),
    (CASTLES, (1, 1), "a1a8", True),       # Rook takes rook.
    ("4k3/8/8/4p3/3P4/8/8/4K3", (0, 0), "d4e5", True),   # Pawn capture.
    ("4k3/8/8/8/3P4/8/8/4K3", (0, 0), "d4e5", False),    # Diagonal step onto nothing.
    ("4k3/8/8/3pP3/8/8/8/4K3", (0, 0), "e5d6", True),    # En passant.
    ("4k3/8/3p4/3P4/8/8/8/4K3", (0, 0), "d5d6", False),  # Push into a piece.
    ("4k3/1P6/8/8/8/8/8/4K3", (0, 0), "b7b8q", True),
    ("4k3/1P6/8/8/8/8/8/4K3", (0, 0), "b7b8r", True),
    ("4k3/1P6/8/8/8/8/8/4K3", (0, 0), "b7b8b", True),
    ("4k3/1P6/8/8/8/8/8/4K3", (0, 0), "b7b8", True),     # Knight promotion.
    ("2r1k3/1P6/8/8/8/8/8/4K3", (0, 0), "b7c8q", True),  # Capture with promotion.
    ("4k3/1R6/8/8/8/8/8/4K3", (0, 0), "b7b8q", False),   # Only pawns promote.
    ("4k3/1R6/8/8/8/8/8/4K3", (0, 0), "b7b8", True),
    ("4k3/8/8/8/8/8/8/Q3K3", (0, 0), "a1h8", True),
    ("4k3/8/8/8/8/2p5/8/Q3K3", (0, 0), "a1h8", False),   # Queen blocked on the diagonal.
    ("4k3/8/8/8/8/8/8/Q3K3", (0, 0), "a1b3", False),     # A queen does not jump.
    ("4k3/8/8/8/8/8/8/N3K3", (0, 0), "a1b3", True),
    # The mover's king must not be left attacked.
    ("4k3/8/8/8/4r3/8/4N3/4K3", (0, 0), "e2c3", False),     # Pinned knight.
    ("4k3/8/8/8/8/8/3r4/4K3", (0, 0), "e1e2", False),       # Into the rook's rank.
    ("4k3/8/8/8/8/8/3r4/4K3", (0, 0), "e1d1", False),       # Into the rook's file.
    ("4k3/8/8/8/8/8/3r4/4K3", (0, 0), "e1d2", True),        # Taking the rook.
    ("4k3/8/8/8/8/8/3rr3/4K3", (0, 0), "e1d2", False),      # ... that is defended.
    ("4k3/8/8/8/8/8/8/r3K3", (0, 0), "e1f1", False),        # Along the checking ray.
    ("4k3/8/8/8/8/8/8/r3K3", (0, 0), "e1e2", True),
    ("4k3/8/8/8/4r3/8/2N5/4K3", (0, 0), "c2e3", True),      # Blocking the check.
    ("4k3/8/8/8/4r3/8/2N5/4K3", (0, 0), "c2a3", False),     # Ignoring it.
    ("4k3/8/8/8/8/5n2/8/4K3", (0, 0), "e1e2", True),
    ("4k3/8/8/8/8/5n2/8/4K3", (0, 0), "e1d2", False),       # Knight's square.
    ("4k3/8/8/8/8/8/4p3/4K3", (0, 0), "e1d1", False),       # The pawn's capture square.
    ("4k3/8/8/8/8/8/4p3/4K3", (0, 0), "e1e2", True),        # Taking the pawn.
    ("4k3/8/8/8/8/8/8/3kK3", (0, 0), "e1e2", False),        # Next to the other king.
    ("8/8/8/K2pP2r/8/8/8/4k3", (0, 0), "e5d6", False),      # En passant uncovers the rook.
    ("r3k2r/8/8/8/8/8/5r2/R3K2R", (1, 1), "e1h1", False),   # Castling through check.
    ("r3k2r/8/8/8/8/8/5r2/R3K2R", (1, 1), "e1a1", True),
    ("r3k2r/8/8/8/4r3/8/8/R3K2R", (1, 1), "e1h1", False),   # Out of check.
    ("r3k2r/8/8/8/4r3/8/8/R3K2R", (1, 1), "e1a1", False),
    ("r3k2r/8/8/8/8/8/6r1/R3K2R", (1, 1), "e1h1", False),   # Into check.
    ("r3k2r/8/8/8/8/8/1r6/R3K2R", (1, 1), "e1a1", True),    # b1 may be attacked.
])
def test_slots_a_position_allows(placement: str, rights: tuple[int, int], move: str,
                                 allowed: bool) -> None:
    pieces = _pieces(placement)[None, :]
    slot = np.array([slot_of(move)])
    short, long = (np.array([flag], dtype=np.uint8) for flag in rights)
    assert disallowed_slots(pieces, short, long, np.array([0]), slot)[0] == (not allowed)


def _bomb(path: Path, inflated_gib: int) -> None:
    """A gzip file of a few MB that inflates to `inflated_gib` GiB of zeros:
    the same 128 MiB member over and over."""
    member = gzip.compress(bytes(128 << 20), compresslevel=1)
    with open(path, "wb") as out:
        for _ in range(inflated_gib * 8):
            out.write(member)


def test_command_line_names_bombs_and_poisoned_files(tmp_path: Path) -> None:
    import resource
    import subprocess
    import sys
    from training.tests.conftest import REPO_ROOT
    data = tmp_path / "data"
    data.mkdir()
    _bomb(data / "bomb.gz", 5)
    poisoned = _valid_records(2)
    poisoned["outcome"][0] = 100
    (data / "outcome.gz").write_bytes(gzip.compress(poisoned.tobytes()))
    (data / "good.gz").write_bytes(gzip.compress(_records(4)))

    def limit_memory() -> None:
        # Far less than the bomb inflates to: reading it whole must fail.
        resource.setrlimit(resource.RLIMIT_AS, (3 << 30, 3 << 30))

    python = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable
    result = subprocess.run([python, "-m", "training.reader", str(data)], capture_output=True,
                            text=True, timeout=120, cwd=REPO_ROOT, preexec_fn=limit_memory)
    assert result.returncode == 1, result.stderr
    assert "Traceback" not in result.stderr
    assert f"bad file: {data / 'bomb.gz'}: inflates to more than" in result.stdout
    assert f"bad file: {data / 'outcome.gz'}: record 0 has outcome 100" in result.stdout
    assert "1 good files, 2 bad, 4 positions" in result.stdout
