#!/usr/bin/env python3
"""Plays one complete game with torvex evaluating a 6x64 network on the
"blas" backend, through an independent UCI client (python-chess): against
the reference engine when installed (at a low depth), else against itself.

Usage: blas_game_test.py --engine build/torvex --makenet build/torvex-makenet
Exit status: 0 passed, 1 failed, 77 skipped (python-chess missing).
"""

import argparse
import os
import subprocess
import sys
import tempfile

try:
    import chess
    import chess.engine
except ImportError:
    print("SKIP: python-chess is not installed")
    sys.exit(77)

REFERENCE_ENGINE = "/usr/games/stockfish"
# A game ends by the rules long before this; the cap only guards the test.
MAX_PLIES = 600
NODES_PER_MOVE = 40


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--engine", required=True)
    parser.add_argument("--makenet", required=True)
    parser.add_argument("--self-play", action="store_true",
                        help="play against itself even when the reference "
                        "engine is installed")
    args = parser.parse_args()

    with tempfile.TemporaryDirectory() as directory:
        weights = os.path.join(directory, "net-6x64.pb.gz")
        subprocess.run([args.makenet, "--out=" + weights, "--blocks=6",
                        "--filters=64", "--policy-channels=32",
                        "--value-channels=32", "--value-hidden=128"],
                       check=True, stdout=subprocess.DEVNULL)
        torvex = chess.engine.SimpleEngine.popen_uci(
            [args.engine, "--backend=blas", "--backend-opts=threads=2"],
            stderr=subprocess.DEVNULL)
        torvex.configure({"WeightsFile": weights, "Threads": 1})
        if os.access(REFERENCE_ENGINE, os.X_OK) and not args.self_play:
            opponent = chess.engine.SimpleEngine.popen_uci(REFERENCE_ENGINE)
            opponent_limit = chess.engine.Limit(depth=2)
        else:
            opponent = torvex
            opponent_limit = chess.engine.Limit(nodes=NODES_PER_MOVE)
        torvex_limit = chess.engine.Limit(nodes=NODES_PER_MOVE)

        board = chess.Board()
        try:
            while (not board.is_game_over(claim_draw=True)
                   and board.ply() < MAX_PLIES):
                torvex_to_move = board.turn == chess.WHITE
                engine = torvex if torvex_to_move else opponent
                limit = torvex_limit if torvex_to_move else opponent_limit
                result = engine.play(board, limit)
                if result.move is None or result.move not in board.legal_moves:
                    print("FAIL: illegal or missing move at ply %d: %s" %
                          (board.ply(), result.move))
                    return 1
                board.push(result.move)
        except chess.engine.EngineError as error:
            print("FAIL: engine error at ply %d: %s" % (board.ply(), error))
            return 1
        finally:
            torvex.quit()
            if opponent is not torvex:
                opponent.quit()

        if not board.is_game_over(claim_draw=True):
            print("FAIL: no result after %d plies" % board.ply())
            return 1
        print("game over after %d plies: %s (%s)" %
              (board.ply(), board.result(claim_draw=True),
               board.outcome(claim_draw=True).termination.name))
    return 0


if __name__ == "__main__":
    sys.exit(main())
