"""The network's 1858 move slots and which of them a position allows.

The policy output has one slot per move in a fixed order: first every move
from a square to a square on its rank, file or diagonal or a knight's jump
away (ascending from square, then to square), then the promotions to queen,
rook and bishop from rank 7 to rank 8 (by file, then to square, in that
order). A knight promotion shares the slot of the plain move, and castling
uses the slot of the king taking its own rook ("e1h1", "e1a1"). Moves are
seen from the side to move, as the records store them.

`disallowed_slots` checks visit fractions against the pieces of a record:
a slot may only carry visits when a piece of the side to move stands on its
from square and can make that move on the board the record shows (path
clear, target not its own piece, pawn pushes, captures, en passant and
promotions, castling with its right and an empty path, never out of,
through or into check) and the mover's king is not left in check.
"""
from __future__ import annotations

import numpy as np

POLICY_OUTPUTS = 1858
PAWN, KNIGHT, BISHOP, ROOK, QUEEN, KING = range(6)


def _build_table() -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    moves: list[tuple[int, int, int]] = []
    for origin in range(64):
        for target in range(64):
            files = abs(target % 8 - origin % 8)
            ranks = abs(target // 8 - origin // 8)
            if target != origin and (files == 0 or ranks == 0 or files == ranks
                                     or {files, ranks} == {1, 2}):
                moves.append((origin, target, 0))
    for file in range(8):
        for target_file in range(max(0, file - 1), min(7, file + 1) + 1):
            for promotion in (1, 2, 3):  # Queen, rook, bishop.
                moves.append((48 + file, 56 + target_file, promotion))
    assert len(moves) == POLICY_OUTPUTS
    table = np.array(moves, dtype=np.int64)
    return table[:, 0], table[:, 1], table[:, 2]


FROM, TO, PROMOTION = _build_table()


def slot_of(text: str) -> int:
    """The slot of a move in long algebraic text, as seen from the side to
    move ("e2e4", "a7a8q"; a knight promotion gives the plain move's slot)."""
    origin = (ord(text[0]) - ord("a")) + 8 * (int(text[1]) - 1)
    target = (ord(text[2]) - ord("a")) + 8 * (int(text[3]) - 1)
    promotion = {"": 0, "n": 0, "q": 1, "r": 2, "b": 3}[text[4:]]
    found = np.nonzero((FROM == origin) & (TO == target) & (PROMOTION == promotion))[0]
    if found.size != 1:
        raise ValueError(f"{text} has no network slot")
    return int(found[0])


def slot_text(slot: int) -> str:
    """The move of a slot in long algebraic text, seen from the side to move."""
    def square(index: int) -> str:
        return "abcdefgh"[index % 8] + str(index // 8 + 1)
    return square(int(FROM[slot])) + square(int(TO[slot])) + ("", "q", "r", "b")[PROMOTION[slot]]


def _geometry() -> dict[str, np.ndarray]:
    d_file = TO % 8 - FROM % 8
    d_rank = TO // 8 - FROM // 8
    straight = (d_file == 0) | (d_rank == 0)
    diagonal = np.abs(d_file) == np.abs(d_rank)
    between = np.zeros(POLICY_OUTPUTS, dtype=np.uint64)
    for slot in np.nonzero(straight | diagonal)[0]:
        steps = max(abs(d_file[slot]), abs(d_rank[slot]))
        step = np.sign(d_rank[slot]) * 8 + np.sign(d_file[slot])
        for k in range(1, steps):
            between[slot] |= np.uint64(1) << np.uint64(FROM[slot] + k * step)
    return {"d_file": d_file, "d_rank": d_rank, "straight": straight, "diagonal": diagonal,
            "knight": ~(straight | diagonal), "between": between,
            "king_step": np.maximum(np.abs(d_file), np.abs(d_rank)) == 1}


_G = _geometry()
SHORT_CASTLE = slot_of("e1h1")
LONG_CASTLE = slot_of("e1a1")
_SHORT_PATH = np.uint64((1 << 5) | (1 << 6))            # f1, g1
_LONG_PATH = np.uint64((1 << 1) | (1 << 2) | (1 << 3))  # b1, c1, d1


def _bit(masks: np.ndarray, squares: np.ndarray) -> np.ndarray:
    # Squares off the board (a pawn's square + 8 on the last rank) only
    # occur where other conditions already fail; clipping keeps shifts valid.
    shift = np.clip(squares, 0, 63).astype(np.uint64)
    return ((masks >> shift) & np.uint64(1)).astype(bool)


def _square_set(squares: np.ndarray) -> np.ndarray:
    return np.uint64(1) << np.clip(squares, 0, 63).astype(np.uint64)


def _attack_tables() -> dict[str, np.ndarray]:
    def squares(steps: list[tuple[int, int]], slide: bool) -> list[np.ndarray]:
        tables = []
        for d_file, d_rank in steps:
            table = np.zeros(64, dtype=np.uint64)
            for square in range(64):
                file, rank = square % 8 + d_file, square // 8 + d_rank
                while 0 <= file < 8 and 0 <= rank < 8:
                    table[square] |= np.uint64(1 << (rank * 8 + file))
                    if not slide:
                        break
                    file, rank = file + d_file, rank + d_rank
            tables.append(table)
        return tables

    knight = np.bitwise_or.reduce(squares(
        [(1, 2), (2, 1), (2, -1), (1, -2), (-1, -2), (-2, -1), (-2, 1), (-1, 2)], False))
    king = np.bitwise_or.reduce(squares(
        [(1, 0), (1, 1), (0, 1), (-1, 1), (-1, 0), (-1, -1), (0, -1), (1, -1)], False))
    # The opponent's pawns move towards rank 1: one on a square diagonally
    # above attacks it.
    pawn = np.bitwise_or.reduce(squares([(1, 1), (-1, 1)], False))
    rays = squares([(0, 1), (1, 0), (1, 1), (-1, 1),          # Squares rising: nearest is lowest.
                    (0, -1), (-1, 0), (1, -1), (-1, -1)], True)  # Falling: nearest is highest.
    return {"knight": knight, "king": king, "pawn": pawn, "rays": np.array(rays)}


_ATTACKS = _attack_tables()
_STRAIGHT_RAYS = (0, 1, 4, 5)


def _lowest(bits: np.ndarray) -> np.ndarray:
    return bits & (~bits + np.uint64(1))


def _highest(bits: np.ndarray) -> np.ndarray:
    for shift in (1, 2, 4, 8, 16, 32):
        bits = bits | (bits >> np.uint64(shift))
    return bits ^ (bits >> np.uint64(1))


def _attacked(squares: np.ndarray, occupied: np.ndarray, enemy: np.ndarray) -> np.ndarray:
    """Whether the opponent's pieces `enemy` (K x 6 masks) attack each square
    on a board with `occupied`."""
    hit = (_ATTACKS["knight"][squares] & enemy[:, KNIGHT]) != 0
    hit |= (_ATTACKS["king"][squares] & enemy[:, KING]) != 0
    hit |= (_ATTACKS["pawn"][squares] & enemy[:, PAWN]) != 0
    straight = enemy[:, ROOK] | enemy[:, QUEEN]
    diagonal = enemy[:, BISHOP] | enemy[:, QUEEN]
    for ray in range(8):
        blockers = _ATTACKS["rays"][ray][squares] & occupied
        nearest = _lowest(blockers) if ray < 4 else _highest(blockers)
        hit |= (nearest & (straight if ray in _STRAIGHT_RAYS else diagonal)) != 0
    return hit


def _square_of(single: np.ndarray) -> np.ndarray:
    """The square of one-square masks (powers of two convert exactly)."""
    return np.log2(np.maximum(single, np.uint64(1)).astype(np.float64)).astype(np.int64)


def disallowed_slots(pieces: np.ndarray, castle_short: np.ndarray, castle_long: np.ndarray,
                     records: np.ndarray, slots: np.ndarray) -> np.ndarray:
    """For each (record, slot) pair, True when the record's position does
    not allow that slot's move. `pieces` is N x 12 square masks (the side to
    move's pawns, knights, bishops, rooks, queens, king, then the
    opponent's), `castle_short`/`castle_long` the side to move's rights."""
    own = pieces[records, :6]
    enemy = pieces[records, 6:12]
    theirs = np.bitwise_or.reduce(enemy, axis=1)
    ours = np.bitwise_or.reduce(own, axis=1)
    occupied = ours | theirs
    origin, target = FROM[slots], TO[slots]
    piece = np.full(len(slots), -1)
    for kind in range(6):
        piece[_bit(own[:, kind], origin)] = kind
    d_file, d_rank = _G["d_file"][slots], _G["d_rank"][slots]
    clear = (occupied & _G["between"][slots]) == 0
    free = ~_bit(ours, target)

    allowed = np.zeros(len(slots), dtype=bool)
    allowed |= (piece == KNIGHT) & _G["knight"][slots]
    allowed |= (piece == BISHOP) & _G["diagonal"][slots] & clear
    allowed |= (piece == ROOK) & _G["straight"][slots] & clear
    allowed |= (piece == QUEEN) & (_G["straight"][slots] | _G["diagonal"][slots]) & clear
    allowed |= (piece == KING) & _G["king_step"][slots]
    empty_target = ~_bit(occupied, target)
    push = (d_file == 0) & (d_rank == 1) & empty_target
    double = ((d_file == 0) & (d_rank == 2) & (origin // 8 == 1) & empty_target
              & ~_bit(occupied, origin + 8))
    capture = (d_rank == 1) & (np.abs(d_file) == 1) & _bit(theirs, target)
    en_passant = ((d_rank == 1) & (np.abs(d_file) == 1) & (origin // 8 == 4) & empty_target
                  & _bit(enemy[:, PAWN], target - 8))
    allowed |= (piece == PAWN) & (push | double | capture | en_passant)
    allowed &= free
    allowed &= (PROMOTION[slots] == 0) | (piece == PAWN)

    # The board after the move: the mover's king must not stand attacked.
    has_king = own[:, KING] != 0
    arrived = _square_set(target)
    captured = arrived | np.where(en_passant & (piece == PAWN), _square_set(target - 8),
                                  np.uint64(0))
    enemy_after = enemy & ~captured[:, None]
    occupied_after = (occupied & ~captured & ~_square_set(origin)) | arrived
    king = np.where(piece == KING, target, _square_of(own[:, KING]))
    allowed &= ~(has_king & _attacked(king, occupied_after, enemy_after))

    rooks = own[:, ROOK]
    for slot, rights, path, crossed in ((SHORT_CASTLE, castle_short, _SHORT_PATH, (4, 5, 6)),
                                        (LONG_CASTLE, castle_long, _LONG_PATH, (4, 3, 2))):
        castles = ((slots == slot) & (piece == KING) & (rights[records] != 0)
                   & _bit(rooks, TO[slots]) & ((occupied & path) == 0))
        # Not out of, through or into check.
        for square in crossed:
            castles &= ~_attacked(np.full(len(slots), square), occupied, enemy)
        allowed |= castles
    return ~allowed
