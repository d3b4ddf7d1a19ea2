"""Reading the engine's training files.

A training file is a gzip stream of fixed-size records of one format
version, one per position of one game: version 3 (8276 bytes, what
self-play writes) or version 4 (8288 bytes: version 3 followed by the
teacher's score of the position and that score as an expected result). This
module decodes them into the network's 112 input planes (the 104 stored
masks with their bit order restored and the 8 auxiliary planes rebuilt as
the engine's encoder makes them), the 1858 visit fractions, the outcome and
the teacher's value target, and streams them in shuffled batches for
training. In memory every record has the version-4 layout; version-3
records get no teacher value.
"""
from __future__ import annotations

import argparse
import gzip
import os
import random
import stat
import sys
import zlib
from dataclasses import dataclass
from pathlib import Path
from typing import Callable, Iterable, Iterator, Optional, Sequence

import numpy as np

from training.cli import make_parser
from training.moves import disallowed_slots, slot_text

RECORD_SIZE = 8276
FORMAT_VERSION = 3
INPUT_PLANES = 112
STORED_PLANES = 104
POLICY_OUTPUTS = 1858
ALL_SQUARES = np.uint64(0xFFFFFFFFFFFFFFFF)
# One file holds one game. Under the 50-move rule no game reaches 12,000
# plies (5,949 moves at most), so a stream that inflates to more is no
# training file (a decompression bomb, say) and is refused before it fills
# the memory.
MAX_RECORDS_PER_FILE = 12000
READ_CHUNK = 1 << 20
# Visit fractions are float32 shares of one visit count: their sum is 1 up
# to rounding (about 1e-5 for the largest move lists).
FRACTION_SUM_TOLERANCE = 1e-4

RECORD_DTYPE = np.dtype([
    ("format_version", "<u4"),
    ("visit_fractions", "<f4", (POLICY_OUTPUTS,)),
    ("plane_masks", "<u8", (STORED_PLANES,)),
    ("us_castle_long", "u1"),
    ("us_castle_short", "u1"),
    ("them_castle_long", "u1"),
    ("them_castle_short", "u1"),
    ("black_to_move", "u1"),
    ("fifty_move_plies", "u1"),
    ("move_number", "u1"),
    ("outcome", "i1"),
])
assert RECORD_DTYPE.itemsize == RECORD_SIZE

TEACHER_FORMAT_VERSION = 4
TEACHER_RECORD_SIZE = 8288
# teacher_flags bits: the value target is present; the score counts moves to
# mate (positive: the side to move mates) instead of centipawns.
TEACHER_VALUE_PRESENT = 1
TEACHER_SCORE_IS_MATE = 2
TEACHER_RECORD_DTYPE = np.dtype(RECORD_DTYPE.descr + [
    ("teacher_q", "<f4"),          # Expected result for the side to move, [-1, 1].
    ("teacher_score", "<i4"),      # Centipawns, or moves to mate.
    ("teacher_flags", "u1"),
    ("teacher_reserved", "u1", (3,)),
])
assert TEACHER_RECORD_DTYPE.itemsize == TEACHER_RECORD_SIZE
RECORD_DTYPES = {FORMAT_VERSION: RECORD_DTYPE, TEACHER_FORMAT_VERSION: TEACHER_RECORD_DTYPE}

# Reverses the bits of every byte value: the stored masks have file h in the
# lowest bit of each rank byte, the engine's planes file a.
_BIT_REVERSE = np.array([int(f"{b:08b}"[::-1], 2) for b in range(256)], dtype=np.uint8)


class RecordError(ValueError):
    """A training file that cannot be used; the message names the file."""


def _require_regular(path: Path) -> None:
    # Checked before opening so that a named pipe never blocks the reader.
    try:
        mode = os.stat(path).st_mode
    except OSError as error:
        raise RecordError(f"{path}: cannot read ({error.strerror})") from error
    if not stat.S_ISREG(mode):
        raise RecordError(f"{path}: not a regular file")


def _inflate(path: Path) -> bytes:
    """The decompressed contents, read in chunks up to the largest size a
    game can have."""
    limit = MAX_RECORDS_PER_FILE * TEACHER_RECORD_SIZE
    chunks: list[bytes] = []
    size = 0
    try:
        with gzip.open(path, "rb") as stream:
            while chunk := stream.read(READ_CHUNK):
                size += len(chunk)
                if size > limit:
                    raise RecordError(
                        f"{path}: inflates to more than {limit} bytes, the records of "
                        f"{MAX_RECORDS_PER_FILE} positions: no game is that long")
                chunks.append(chunk)
        return b"".join(chunks)
    except (OSError, EOFError, zlib.error) as error:
        raise RecordError(f"{path}: corrupt or truncated gzip stream ({error})") from error
    except MemoryError as error:
        raise RecordError(f"{path}: not enough memory to read it") from error


def read_records(path: Path) -> np.ndarray:
    """All records of one file as a structured array in the version-4 layout
    (version-3 records come with empty teacher fields). Raises RecordError for
    a file that is not regular, not gzip, truncated, too large for one game,
    of a size that is not a whole number of records, of another format
    version, or holding a record with values no game can give
    (`check_records`)."""
    path = Path(path)
    _require_regular(path)
    records = parse_records(path, _inflate(path))
    problem = check_records(records)
    if problem is not None:
        raise RecordError(f"{path}: {problem}")
    return records


def parse_records(path: Path, data: bytes) -> np.ndarray:
    """The records in `data` (the decompressed file `path`) in the version-4
    layout. The first record's version sets the record size; every record
    must have it."""
    version = int.from_bytes(data[:4], "little") if len(data) >= 4 else FORMAT_VERSION
    if version not in RECORD_DTYPES:
        raise RecordError(f"{path}: record 0 has format version {version}, expected "
                          f"{FORMAT_VERSION} or {TEACHER_FORMAT_VERSION}")
    dtype = RECORD_DTYPES[version]
    if len(data) == 0 or len(data) % dtype.itemsize != 0:
        raise RecordError(
            f"{path}: {len(data)} bytes is not a whole number of {dtype.itemsize}-byte records")
    records = np.frombuffer(data, dtype=dtype)
    bad = np.nonzero(records["format_version"] != version)[0]
    if bad.size:
        raise RecordError(
            f"{path}: record {bad[0]} has format version {records['format_version'][bad[0]]},"
            f" expected {version}")
    if version == TEACHER_FORMAT_VERSION:
        return records
    widened = np.zeros(len(records), dtype=TEACHER_RECORD_DTYPE)
    for name in RECORD_DTYPE.names:
        widened[name] = records[name]
    return widened


_FLAGS = ("us_castle_long", "us_castle_short", "them_castle_long", "them_castle_short",
          "black_to_move")


def check_records(records: np.ndarray) -> Optional[str]:
    """What makes the first bad record unusable for training, or None when
    every record holds values a game can give: an outcome of -1, 0 or 1,
    flags of 0 or 1, a move number of 0, a teacher value (where one is
    present) in -1..1, visit fractions that are finite,
    not negative, sum to 1 and lie only on moves the position allows."""
    def first(bad: np.ndarray) -> int:
        return int(np.nonzero(bad)[0][0])

    outcome = records["outcome"]
    bad = (outcome < -1) | (outcome > 1)
    if bad.any():
        i = first(bad)
        return f"record {i} has outcome {outcome[i]}, not -1, 0 or 1"
    for name in _FLAGS:
        bad = records[name] > 1
        if bad.any():
            i = first(bad)
            return f"record {i} has {name} {records[name][i]}, not 0 or 1"
    bad = records["move_number"] != 0
    if bad.any():
        i = first(bad)
        return f"record {i} has move_number {records['move_number'][i]}, not 0"
    flags = records["teacher_flags"]
    bad = flags > (TEACHER_VALUE_PRESENT | TEACHER_SCORE_IS_MATE)
    if bad.any():
        i = first(bad)
        return f"record {i} has teacher_flags {flags[i]}, not a combination of 1 and 2"
    q = records["teacher_q"]
    bad = ((flags & TEACHER_VALUE_PRESENT) != 0) & ~(np.abs(q) <= 1.0)
    if bad.any():
        i = first(bad)
        return f"record {i} has teacher value {q[i]}, not a number in -1..1"
    fractions = records["visit_fractions"]
    bad = ~np.isfinite(fractions).all(axis=1)
    if bad.any():
        return f"record {first(bad)} has a visit fraction that is not finite"
    bad = (fractions < 0).any(axis=1)
    if bad.any():
        return f"record {first(bad)} has a negative visit fraction"
    sums = fractions.sum(axis=1, dtype=np.float64)
    bad = np.abs(sums - 1.0) > FRACTION_SUM_TOLERANCE
    if bad.any():
        i = first(bad)
        return f"record {i} has visit fractions summing to {sums[i]:.6g}, not 1"
    rows, slots = np.nonzero(fractions)
    masks, _ = decode_planes(records)
    wrong = disallowed_slots(masks[:, :12], records["us_castle_short"],
                             records["us_castle_long"], rows, slots)
    if wrong.any():
        i = first(wrong)
        return (f"record {rows[i]} has visits on {slot_text(slots[i])} (seen from the side to "
                f"move, slot {slots[i]}), a move its position does not allow")
    return None


def decode_planes(records: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """The 112 planes of each record as (masks uint64 N x 112, values
    float32 N x 112), equal to the engine's EncodePosition output."""
    n = len(records)
    masks = np.zeros((n, INPUT_PLANES), dtype=np.uint64)
    stored = np.ascontiguousarray(records["plane_masks"]).view(np.uint8)
    masks[:, :STORED_PLANES] = _BIT_REVERSE[stored].view("<u8").reshape(n, STORED_PLANES)
    for plane, field in ((104, "us_castle_long"), (105, "us_castle_short"),
                         (106, "them_castle_long"), (107, "them_castle_short"),
                         (108, "black_to_move")):
        masks[:, plane] = np.where(records[field] != 0, ALL_SQUARES, np.uint64(0))
    masks[:, 109] = ALL_SQUARES
    masks[:, 111] = ALL_SQUARES
    values = np.ones((n, INPUT_PLANES), dtype=np.float32)
    values[:, 109] = records["fifty_move_plies"].astype(np.float32)
    return masks, values


def expand_planes(masks: np.ndarray, values: np.ndarray) -> np.ndarray:
    """Dense N x 112 x 8 x 8 float32 inputs: bit i of a mask is square i,
    at row i // 8 and column i % 8."""
    n = masks.shape[0]
    bits = np.unpackbits(np.ascontiguousarray(masks, dtype="<u8").view(np.uint8),
                         bitorder="little").reshape(n, INPUT_PLANES, 64)
    dense = bits.astype(np.float32) * values[:, :, None]
    return dense.reshape(n, INPUT_PLANES, 8, 8)


def write_plane_file(path: Path, masks: np.ndarray, values: np.ndarray) -> None:
    """Writes planes in torvex-evalplanes' input format."""
    rows = np.zeros(masks.shape, dtype=[("mask", "<u8"), ("value", "<f4")])
    rows["mask"], rows["value"] = masks, values
    rows.tofile(path)


def read_plane_file(path: Path) -> tuple[np.ndarray, np.ndarray]:
    rows = np.fromfile(path, dtype=[("mask", "<u8"), ("value", "<f4")])
    if rows.size % INPUT_PLANES:
        raise RecordError(f"{path}: not a whole number of positions")
    rows = rows.reshape(-1, INPUT_PLANES)
    return rows["mask"].copy(), rows["value"].copy()


@dataclass
class Batch:
    """Training inputs and targets of several positions."""
    masks: np.ndarray     # N x 112 uint64
    values: np.ndarray    # N x 112 float32
    policy: np.ndarray    # N x 1858 float32 visit fractions
    outcome: np.ndarray   # N float32 in {-1, 0, 1}
    # N float32: the teacher's expected result, 0 where there is none.
    teacher: Optional[np.ndarray] = None
    # N bool: the position has a teacher value.
    has_teacher: Optional[np.ndarray] = None

    def __len__(self) -> int:
        return len(self.outcome)

    def planes(self) -> np.ndarray:
        return expand_planes(self.masks, self.values)


def batch_of(records: np.ndarray) -> Batch:
    masks, values = decode_planes(records)
    return Batch(masks, values, np.array(records["visit_fractions"], dtype=np.float32),
                 records["outcome"].astype(np.float32),
                 teacher=records["teacher_q"].astype(np.float32),
                 has_teacher=(records["teacher_flags"] & TEACHER_VALUE_PRESENT) != 0)


def find_training_files(directories: Iterable[Path]) -> list[Path]:
    """Every regular file below the directories, sorted; hidden names (a
    generator's staging directory) are left out."""
    files: list[Path] = []
    for directory in directories:
        directory = Path(directory)
        if not directory.is_dir():
            raise RecordError(f"{directory}: not a directory")
        files.extend(p for p in directory.rglob("*") if p.is_file() and not any(
            part.startswith(".") for part in p.relative_to(directory).parts))
    return sorted(files)


def split_files(files: Sequence[Path], validation_percent: float) -> tuple[list[Path], list[Path]]:
    """Splits by game file, so that no game has positions on both sides. The
    choice depends only on the file's name: adding files keeps earlier ones
    where they were."""
    train: list[Path] = []
    validation: list[Path] = []
    for path in files:
        bucket = zlib.crc32(path.name.encode()) % 10000
        (validation if bucket < validation_percent * 100 else train).append(path)
    return train, validation


def _warn(message: str) -> None:
    print(f"warning: {message}; file skipped", file=sys.stderr)


def iterate_records(files: Sequence[Path], on_error: Callable[[str], None] = _warn
                    ) -> Iterator[np.ndarray]:
    """The records of each file in turn; a bad file is reported through
    `on_error` and skipped."""
    for path in files:
        try:
            yield read_records(path)
        except RecordError as error:
            on_error(str(error))


def shuffled_batches(files: Sequence[Path], batch_size: int, buffer_size: int,
                     rng: random.Random, on_error: Callable[[str], None] = _warn
                     ) -> Iterator[Batch]:
    """Endless batches: files in a fresh random order each pass, records
    through a shuffle buffer of `buffer_size` positions (positions of one
    game are spread over many batches)."""
    if not files:
        raise RecordError("no training files")
    # A record taken out of a file's array is a view that keeps the whole
    # array alive, so the buffer holds copies: otherwise every game with one
    # position left in the buffer stays in memory, and a long run's loader
    # grows by gigabytes.
    buffer: list[np.void] = []
    pending: list[np.void] = []
    order = list(files)
    while True:
        rng.shuffle(order)
        read_any = False
        for records in iterate_records(order, on_error):
            read_any = True
            for record in records:
                if len(buffer) < buffer_size:
                    buffer.append(record.copy())
                    continue
                slot = rng.randrange(buffer_size)
                pending.append(buffer[slot])
                buffer[slot] = record.copy()
                if len(pending) == batch_size:
                    yield batch_of(np.array(pending, dtype=TEACHER_RECORD_DTYPE))
                    pending = []
        if not read_any:
            raise RecordError("no readable training files")
        if len(buffer) < buffer_size:
            break
    # Every position fits in the buffer: serve further passes from memory.
    step = min(batch_size, len(buffer))
    while True:
        rng.shuffle(buffer)
        for start in range(0, len(buffer) - step + 1, step):
            yield batch_of(np.array(buffer[start:start + step], dtype=TEACHER_RECORD_DTYPE))


def sequential_batches(files: Sequence[Path], batch_size: int, limit: Optional[int] = None,
                       on_error: Callable[[str], None] = _warn) -> Iterator[Batch]:
    """The records of the files in order, in batches (the last may be short),
    at most `limit` positions."""
    served = 0
    pending: list[np.ndarray] = []
    for records in iterate_records(files, on_error):
        for start in range(0, len(records)):
            if limit is not None and served >= limit:
                break
            pending.append(records[start])
            served += 1
            if len(pending) == batch_size:
                yield batch_of(np.array(pending, dtype=TEACHER_RECORD_DTYPE))
                pending = []
    if pending:
        yield batch_of(np.array(pending, dtype=TEACHER_RECORD_DTYPE))


def build_parser() -> argparse.ArgumentParser:
    parser = make_parser(
        "reader", "Check training files: count games, positions and results, and "
                  "name every file that cannot be read or holds values no game can give.")
    parser.add_argument("directories", type=Path, nargs="+",
                        help="directories searched for training files (hidden names skipped)")
    parser.add_argument("--validation-percent", type=float, default=5.0,
                        help="show the train/validation split the trainer would make with "
                             "this share of files held out")
    return parser


def main(argv: Optional[list[str]] = None) -> int:
    from tqdm import tqdm

    parser = build_parser()
    args = parser.parse_args(argv)
    try:
        files = find_training_files(args.directories)
    except RecordError as error:
        parser.exit(1, f"error: {error}\n")
    bad: list[str] = []
    positions = 0
    outcomes = np.zeros(3, dtype=np.int64)  # Loss, draw, win for the side to move.
    scored, q_sum, q_outcome = 0, 0.0, 0.0  # Teacher values, their |sum|, agreement.
    for records in tqdm(iterate_records(files, bad.append), total=len(files), unit="file"):
        positions += len(records)
        outcomes += np.bincount(records["outcome"].astype(np.int64) + 1, minlength=3)
        has = (records["teacher_flags"] & TEACHER_VALUE_PRESENT) != 0
        scored += int(has.sum())
        q_sum += float(np.abs(records["teacher_q"][has]).sum())
        q_outcome += float((records["teacher_q"][has] * records["outcome"][has]).sum())
    for message in bad:
        print(f"bad file: {message}")
    train, validation = split_files(files, args.validation_percent)
    print(f"{len(files) - len(bad)} good files, {len(bad)} bad, {positions} positions")
    if positions:
        share = outcomes / positions
        print(f"outcome for the side to move: win {share[2]:.3f} draw {share[1]:.3f} "
              f"loss {share[0]:.3f}")
        print(f"teacher values: {scored} positions", end="")
        if scored:
            print(f", mean |value| {q_sum / scored:.3f}, mean value x outcome "
                  f"{q_outcome / scored:+.3f}", end="")
        print()
    print(f"split: {len(train)} training files, {len(validation)} validation files")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
