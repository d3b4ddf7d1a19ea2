#!/usr/bin/env python3
"""Plays complete short games against torvex through an independent UCI
client (python-chess) and drives the protocol edge cases by hand.

Usage: play_games_test.py --engine build/torvex --makenet build/torvex-makenet
Exit status: 0 passed, 1 failed, 77 skipped (python-chess missing).
"""

import argparse
import os
import queue
import shutil
import subprocess
import sys
import tempfile
import threading
import time

try:
    import chess
    import chess.engine
except ImportError:
    print("SKIP: python-chess is not installed")
    sys.exit(77)

# The reference opponent, when installed.
REFERENCE_ENGINE = "/usr/games/stockfish"
MAX_PLIES = 60
# Each step of a hand-driven session must answer within this many seconds.
ANSWER_TIMEOUT = 30.0

failures = []


def check(condition, message):
    if not condition:
        failures.append(message)
        print("FAIL:", message, flush=True)
    return condition


def make_network(makenet, directory):
    path = os.path.join(directory, "net.pb.gz")
    subprocess.run([makenet, "--out=" + path, "--blocks=1", "--filters=8"],
                   check=True, stdout=subprocess.DEVNULL)
    return path


def engine_options(weights):
    return {"WeightsFile": weights, "Backend": "random", "Threads": 1}


def play_game(white, black, base_s, inc_s, ponder, label):
    """Plays one game with a chess clock kept here; returns the result text.
    `white` and `black` are (engine, is_torvex) pairs."""
    board = chess.Board()
    clocks = {chess.WHITE: base_s, chess.BLACK: base_s}
    game = object()
    players = {chess.WHITE: white, chess.BLACK: black}
    lowest = dict(clocks)
    while not board.is_game_over(claim_draw=True) and board.ply() < MAX_PLIES:
        engine, is_torvex = players[board.turn]
        limit = chess.engine.Limit(white_clock=clocks[chess.WHITE],
                                   black_clock=clocks[chess.BLACK],
                                   white_inc=inc_s, black_inc=inc_s)
        started = time.monotonic()
        try:
            result = engine.play(board, limit, game=game,
                                 ponder=ponder and is_torvex)
        except chess.engine.EngineError as error:
            check(False, "%s: engine error at ply %d: %s" %
                  (label, board.ply(), error))
            return "error"
        used = time.monotonic() - started
        clocks[board.turn] -= used
        mover = "white" if board.turn == chess.WHITE else "black"
        if not check(clocks[board.turn] > 0,
                     "%s: %s lost on time at ply %d (%.3f s left)" %
                     (label, mover, board.ply(), clocks[board.turn])):
            return "time"
        lowest[board.turn] = min(lowest[board.turn], clocks[board.turn])
        clocks[board.turn] += inc_s
        if not check(result.move is not None and result.move in board.legal_moves,
                     "%s: illegal move %s at ply %d in %s" %
                     (label, result.move, board.ply(), board.fen())):
            return "illegal"
        board.push(result.move)
    outcome = board.outcome(claim_draw=True)
    # Games cut at MAX_PLIES are adjudicated as unfinished.
    text = outcome.result() if outcome else "*"
    print("%s: %s after %d plies (lowest clocks: white %.2f s, black %.2f s)"
          % (label, text, board.ply(), lowest[chess.WHITE],
             lowest[chess.BLACK]), flush=True)
    return text


def open_torvex(engine_path, weights, name):
    engine = chess.engine.SimpleEngine.popen_uci(
        [engine_path], stderr=subprocess.DEVNULL)
    engine.configure(engine_options(weights))
    check(engine.id.get("name", "").startswith("Torvex"),
          "%s: unexpected id %r" % (name, engine.id))
    return engine


def self_play(engine_path, weights):
    for ponder in (False, True):
        first = open_torvex(engine_path, weights, "first")
        second = open_torvex(engine_path, weights, "second")
        try:
            label = "self-play ponder=%s" % ponder
            play_game((first, True), (second, True), 1.0, 0.05, ponder,
                      label + " (first white)")
            play_game((second, True), (first, True), 1.0, 0.05, ponder,
                      label + " (second white)")
        finally:
            first.quit()
            second.quit()


def against_reference(engine_path, weights):
    if not os.access(REFERENCE_ENGINE, os.X_OK):
        print("no reference engine, skipping games against it", flush=True)
        return
    torvex = open_torvex(engine_path, weights, "torvex")
    opponent = chess.engine.SimpleEngine.popen_uci([REFERENCE_ENGINE])
    opponent.configure({"Threads": 1, "Hash": 16})
    try:
        for torvex_white, ponder in ((True, True), (False, False)):
            label = "vs reference, torvex %s, ponder=%s" % (
                "white" if torvex_white else "black", ponder)
            players = [(torvex, True), (opponent, False)]
            if not torvex_white:
                players.reverse()
            play_game(players[0], players[1], 1.5, 0.05, ponder, label)
    finally:
        torvex.quit()
        opponent.quit()


class RawSession:
    """A hand-driven UCI session: lines in, lines out with timeouts."""

    def __init__(self, engine_path):
        self.process = subprocess.Popen(
            [engine_path], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
            stderr=subprocess.DEVNULL, text=True, bufsize=1)
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stdout:
            self.lines.put(line.rstrip("\n"))
        self.lines.put(None)

    def send(self, line):
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()

    def wait_for(self, prefix, timeout=ANSWER_TIMEOUT):
        """Lines up to and including the first that starts with prefix."""
        seen = []
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            try:
                line = self.lines.get(timeout=max(left, 0.01))
            except queue.Empty:
                check(False, "no %r within %.0f s (seen %r)" %
                      (prefix, timeout, seen[-3:]))
                return seen, None
            if line is None:
                check(False, "output ended before %r" % prefix)
                return seen, None
            seen.append(line)
            if line.startswith(prefix):
                return seen, line

    def exit_status(self, timeout=ANSWER_TIMEOUT):
        try:
            return self.process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.process.kill()
            return None


def legal_best_move(line, board, label):
    tokens = line.split() if line else []
    if not check(len(tokens) >= 2 and tokens[0] == "bestmove",
                 "%s: bad best-move line %r" % (label, line)):
        return
    try:
        move = chess.Move.from_uci(tokens[1])
    except ValueError:
        move = None
    check(move in board.legal_moves,
          "%s: illegal best move %r in %s" % (label, line, board.fen()))


def protocol_checks(engine_path, weights):
    session = RawSession(engine_path)
    session.send("uci")
    session.wait_for("uciok")
    session.send("setoption name WeightsFile value " + weights)
    session.send("setoption name Backend value random")
    session.send("ucinewgame")
    session.send("isready")
    session.wait_for("readyok")

    # "isready" is answered while an infinite search runs; "stop" ends it.
    session.send("position startpos moves e2e4")
    session.send("go infinite")
    session.send("isready")
    seen, _ = session.wait_for("readyok")
    check(not any(l.startswith("bestmove") for l in seen),
          "infinite search reported before stop")
    session.send("stop")
    _, best = session.wait_for("bestmove")
    legal_best_move(best, _board(["e2e4"]), "stop")

    # Ponder hit: the search goes on under the clock of the "go ponder".
    session.send("position startpos moves e2e4 e7e5")
    session.send("go ponder wtime 3000 btime 3000")
    session.send("isready")
    session.wait_for("readyok")
    session.send("ponderhit")
    started = time.monotonic()
    _, best = session.wait_for("bestmove", timeout=10)
    legal_best_move(best, _board(["e2e4", "e7e5"]), "ponderhit")
    check(time.monotonic() - started < 3.0, "ponderhit search overran its clock")

    # Ponder miss: "stop" answers a move legal in the position sent.
    session.send("position startpos moves e2e4 e7e5 g1f3 b8c6")
    session.send("go ponder wtime 3000 btime 3000")
    session.send("stop")
    _, best = session.wait_for("bestmove")
    legal_best_move(best, _board(["e2e4", "e7e5", "g1f3", "b8c6"]),
                    "ponder stop")

    # A fixed move time is kept: the deadline is the move time minus the
    # 200 ms overhead, and the search may pass it by at most the watchdog
    # period (100 ms) and one batch.
    session.send("position startpos moves d2d4")
    started = time.monotonic()
    session.send("go movetime 1000")
    _, best = session.wait_for("bestmove")
    elapsed = time.monotonic() - started
    legal_best_move(best, _board(["d2d4"]), "movetime")
    print("go movetime 1000 answered after %.0f ms" % (elapsed * 1000),
          flush=True)
    # The bound leaves room for a loaded test machine; a search that ignored
    # its deadline would run far past it.
    check(elapsed < 1.4, "go movetime 1000 took %.0f ms" % (elapsed * 1000))

    # A new game forgets the stored position.
    session.send("ucinewgame")
    session.send("go nodes 200")
    _, best = session.wait_for("bestmove")
    legal_best_move(best, _board([]), "after ucinewgame")

    # Bad input answers an error and the engine goes on.
    session.send("position startpos moves e2e5")
    _, error = session.wait_for("error")
    check(error == "error Illegal move: e2e5", "bad move answer %r" % error)
    session.send("position startpos moves e2e4")
    session.send("go nodes 100")
    _, best = session.wait_for("bestmove")
    legal_best_move(best, _board(["e2e4"]), "after bad move")

    # "quit" during a search exits at once with status 0.
    session.send("go infinite")
    session.send("quit")
    check(session.exit_status() == 0, "quit during a search: bad exit")

    # So does the end of input.
    session = RawSession(engine_path)
    session.send("setoption name WeightsFile value " + weights)
    session.send("setoption name Backend value random")
    session.send("go wtime 100000 btime 100000")
    session.process.stdin.close()
    check(session.exit_status() == 0, "end of input during a search: bad exit")


def _board(moves):
    board = chess.Board()
    for move in moves:
        board.push_uci(move)
    return board


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--engine", required=True)
    parser.add_argument("--makenet", required=True)
    args = parser.parse_args()
    directory = tempfile.mkdtemp(prefix="torvex_integration_")
    try:
        weights = make_network(args.makenet, directory)
        protocol_checks(args.engine, weights)
        self_play(args.engine, weights)
        against_reference(args.engine, weights)
    finally:
        shutil.rmtree(directory, ignore_errors=True)
    if failures:
        print("%d check(s) failed" % len(failures))
        return 1
    print("all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
