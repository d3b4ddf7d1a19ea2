#!/usr/bin/env python3
"""Compares torvex-tbprobe with the independent `fathom` prober.

Generates random legal positions of every material that has tables in the
directory (both sides to move, plus en-passant positions for pawn
materials), probes each with both programs and reports every disagreement
in WDL or DTZ. Exits 0 (with a note) when fathom or python-chess is absent.

  compare_with_fathom.py --tbprobe build/torvex-tbprobe \
      --path ../shared/testdata/syzygy [--per-material 100] [--seed 1]
"""
import argparse
import concurrent.futures
import os
import random
import re
import shutil
import subprocess
import sys

WDL_NAMES = {"Loss": -2, "BlessedLoss": -1, "Draw": 0, "CursedWin": 1,
             "Win": 2}


def materials(path):
    names = sorted(f[:-5] for f in os.listdir(path) if f.endswith(".rtbw"))
    return names


def random_position(chess, name, rng, want_ep):
    white, black = name.split("v")
    for _ in range(10000):
        board = chess.Board(None)
        squares = list(range(64))
        rng.shuffle(squares)
        ok = True
        for colour, pieces in ((chess.WHITE, white), (chess.BLACK, black)):
            for letter in pieces:
                kind = chess.Piece.from_symbol(letter).piece_type
                while True:
                    if not squares:
                        ok = False
                        break
                    sq = squares.pop()
                    if kind == chess.PAWN and chess.square_rank(sq) in (0, 7):
                        continue
                    break
                if not ok:
                    break
                board.set_piece_at(sq, chess.Piece(kind, colour))
        if not ok:
            continue
        board.turn = rng.choice((chess.WHITE, chess.BLACK))
        if want_ep and not set_en_passant(chess, board, rng):
            continue
        if board.is_valid():
            return board.fen()
    return None


def set_en_passant(chess, board, rng):
    """Turns one pawn of the side not to move into a pawn that just made a
    double step next to an enemy pawn; False when no pawn fits."""
    mover = board.turn
    last = not mover
    rank = 4 if last == chess.BLACK else 3   # 0-based rank of the pawn
    for sq in board.pieces(chess.PAWN, last):
        if chess.square_rank(sq) != rank:
            continue
        f = chess.square_file(sq)
        behind = sq + (8 if last == chess.BLACK else -8)
        start = sq + (16 if last == chess.BLACK else -16)
        if board.piece_at(behind) or board.piece_at(start):
            continue
        for df in (-1, 1):
            if 0 <= f + df < 8:
                p = board.piece_at(chess.square(f + df, rank))
                if p and p.piece_type == chess.PAWN and p.color == mover:
                    board.ep_square = behind
                    if board.has_legal_en_passant():
                        return True
                    board.ep_square = None
    return False


def best_root_moves(chess, fen, out):
    """The best-ranked moves of fathom's DTZ root ranking, as UCI texts."""
    block = re.search(r"moves returned from DTZ probe\n((?:\S+ rank = -?\d+.*\n)*)",
                      out)
    if not block:
        return None
    ranked = re.findall(r"(\S+) rank = (-?\d+)", block.group(1))
    if not ranked:
        return None
    best = max(int(r) for _, r in ranked)
    board = chess.Board(fen)
    return sorted(board.parse_san(san).uci() for san, r in ranked
                  if int(r) == best)


def fathom_probe(chess, fathom, path, fen):
    out = subprocess.run([fathom, "--path=" + path, fen], capture_output=True,
                         text=True).stdout
    wdl = re.search(r'\[WDL "(\w+)"\]', out)
    dtz = re.search(r'\[DTZ "(-?\d+)"\]', out)
    if not wdl or not dtz:
        return None
    return (WDL_NAMES[wdl.group(1)], int(dtz.group(1)),
            best_root_moves(chess, fen, out))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tbprobe", required=True)
    parser.add_argument("--path", required=True)
    parser.add_argument("--per-material", type=int, default=100)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--fathom", default=shutil.which("fathom") or
                        "/usr/games/fathom")
    parser.add_argument("--show", type=int, default=20)
    args = parser.parse_args()
    try:
        import chess
    except ImportError:
        print("python-chess missing: comparison skipped")
        return 0
    if not os.path.exists(args.fathom):
        print("fathom missing: comparison skipped")
        return 0
    rng = random.Random(args.seed)
    fens = []
    for name in materials(args.path):
        for i in range(args.per_material):
            want_ep = "P" in name.split("v")[1] and "P" in name.split("v")[0] \
                and i % 4 == 0
            fen = random_position(chess, name, rng, want_ep)
            if fen and not want_ep and i % 3 == 1:
                # A fifty-move count changes the root ranking of long wins.
                fields = fen.split()
                fields[4] = str(rng.randint(1, 99))
                fen = " ".join(fields)
            if fen:
                fens.append(fen)
    ours = subprocess.run([args.tbprobe, "--root", "--path=" + args.path],
                          input="\n".join(fens) + "\n", capture_output=True,
                          text=True).stdout.splitlines()
    with concurrent.futures.ThreadPoolExecutor(os.cpu_count()) as pool:
        theirs = list(pool.map(lambda f: fathom_probe(chess, args.fathom,
                                                      args.path, f), fens))
    bad = 0
    mates = 0
    roots = 0
    for fen, mine, ref in zip(fens, ours, theirs):
        if ref is None:
            continue
        if chess.Board(fen).is_checkmate():
            # fathom reports a mated side as the winner with DTZ 0; the
            # prober answers loss, DTZ -1.
            mates += 1
            if not mine.startswith("wdl -2 dtz -1"):
                bad += 1
                print(f"MISMATCH {fen}: torvex {mine!r} on a checkmate")
            continue
        m = re.match(r"wdl (-?\d+) dtz (-?\d+)", mine)
        got = (int(m.group(1)), abs(int(m.group(2)))) if m else None
        roots += ref[2] is not None
        root = re.search(r" root (.*)$", mine)
        our_root = sorted(root.group(1).split()) if root else None
        if got and int(fen.split()[4]) > 0 and abs(got[0]) == 2:
            # fathom folds the fifty-move count into its WDL answer; the
            # prober's WDL ignores it. Compare the sign only.
            ref = ((ref[0] > 0) - (ref[0] < 0)) * 2, ref[1], ref[2]
        if got != (ref[0], abs(ref[1])) or (ref[2] is not None and
                                            our_root != ref[2]):
            bad += 1
            if bad <= args.show:
                print(f"MISMATCH {fen}: torvex {mine!r} fathom {ref}")
    print(f"{len(fens)} positions ({mates} checkmates, {roots} root rankings "
          f"compared), {bad} mismatches")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
