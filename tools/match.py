#!/usr/bin/env python3
"""Plays Torvex against another UCI engine and measures the Elo difference.

Each opening of the built-in set of balanced openings is played twice, once
with each colour, so that an unbalanced opening favours neither side. Games
run under a chess clock kept here (default 10 s + 0.1 s per move); a player
whose clock runs out loses, unless the opponent has no mating material.
With --nodes N every move searches N nodes instead ("go nodes N") and no
clock runs: the games then do not depend on how busy the machine is, which
suits comparing search settings on a shared machine.

    python3 tools/match.py --torvex build/torvex --games 100 \
        --opponent /usr/games/stockfish --opponent-elo 1600 --pgn games.pgn

Torvex against Torvex (two networks, or one binary with two option sets),
stopped by a sequential probability ratio test over game pairs (see
tools/sprt.py) as soon as it accepts either 0 or 10 Elo for the new network:

    python3 tools/match.py --torvex-arg=--weights=new.pb.gz --opponent-torvex \
        --opponent-arg=--weights=old.pb.gz --sprt 0,10 --games 20000

With --pgn, every game is written to the file as soon as it ends, so a
match cut short (a session that ends, a machine that goes away) keeps what
it played; --resume reads such a file back and plays the rest of the same
match, the test going on from the games in it.

Needs python-chess (`pip install chess`); the script says so when it is
missing. The figures it prints are exactly what the games gave.
"""

from __future__ import annotations

import argparse
import concurrent.futures
import datetime
import math
import os
import signal
import subprocess
import sys
import threading
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Optional

import sprt

try:
    import chess
    import chess.engine
    import chess.pgn
except ImportError:
    sys.exit("tools/match.py needs python-chess: pip install chess")

# Short, well-known openings that leave both sides with equal chances. They
# are the match's only source of variety: engines without an opening book
# would otherwise repeat one game.
OPENINGS = [
    ("Ruy Lopez, Morphy Defence", "e2e4 e7e5 g1f3 b8c6 f1b5 a7a6"),
    ("Italian Game", "e2e4 e7e5 g1f3 b8c6 f1c4 f8c5"),
    ("Two Knights Defence", "e2e4 e7e5 g1f3 b8c6 f1c4 g8f6"),
    ("Scotch Game", "e2e4 e7e5 g1f3 b8c6 d2d4 e5d4"),
    ("Petrov Defence", "e2e4 e7e5 g1f3 g8f6"),
    ("Four Knights Game", "e2e4 e7e5 g1f3 b8c6 b1c3 g8f6"),
    ("Sicilian, Najdorf", "e2e4 c7c5 g1f3 d7d6 d2d4 c5d4 f3d4 g8f6 b1c3 a7a6"),
    ("Sicilian, Taimanov", "e2e4 c7c5 g1f3 e7e6 d2d4 c5d4 f3d4 b8c6"),
    ("Sicilian, Alapin", "e2e4 c7c5 c2c3"),
    ("French, Classical", "e2e4 e7e6 d2d4 d7d5 b1c3 g8f6"),
    ("French, Advance", "e2e4 e7e6 d2d4 d7d5 e4e5 c7c5"),
    ("Caro-Kann, Classical", "e2e4 c7c6 d2d4 d7d5 b1c3 d5e4 c3e4 c8f5"),
    ("Caro-Kann, Advance", "e2e4 c7c6 d2d4 d7d5 e4e5 c8f5"),
    ("Scandinavian", "e2e4 d7d5 e4d5 d8d5 b1c3 d5a5"),
    ("Pirc Defence", "e2e4 d7d6 d2d4 g8f6 b1c3 g7g6"),
    ("Queen's Gambit Declined", "d2d4 d7d5 c2c4 e7e6 b1c3 g8f6"),
    ("Queen's Gambit Accepted", "d2d4 d7d5 c2c4 d5c4 g1f3 g8f6"),
    ("Slav Defence", "d2d4 d7d5 c2c4 c7c6 g1f3 g8f6"),
    ("Nimzo-Indian", "d2d4 g8f6 c2c4 e7e6 b1c3 f8b4"),
    ("Queen's Indian", "d2d4 g8f6 c2c4 e7e6 g1f3 b7b6"),
    ("King's Indian", "d2d4 g8f6 c2c4 g7g6 b1c3 f8g7 e2e4 d7d6"),
    ("Grunfeld Defence", "d2d4 g8f6 c2c4 g7g6 b1c3 d7d5"),
    ("London System", "d2d4 d7d5 c1f4 g8f6 e2e3 e7e6"),
    ("English, Symmetrical", "c2c4 c7c5 b1c3 b8c6 g2g3 g7g6"),
    ("English, Reversed Sicilian", "c2c4 e7e5 b1c3 g8f6 g1f3 b8c6"),
    ("Reti Opening", "g1f3 d7d5 c2c4 e7e6 g2g3 g8f6"),
    ("Catalan", "d2d4 g8f6 c2c4 e7e6 g2g3 d7d5 f1g2 f8e7"),
    ("Dutch, Classical", "d2d4 f7f5 g2g3 g8f6 f1g2 e7e6"),
    ("Benoni, Modern", "d2d4 g8f6 c2c4 c7c5 d4d5 e7e6 b1c3 e6d5 c4d5 d7d6"),
    ("Vienna Game", "e2e4 e7e5 b1c3 g8f6"),
]

# A game longer than this many plies is adjudicated a draw.
MAX_PLIES = 400


@dataclass
class GameResult:
    index: int
    torvex_white: bool
    opening: str
    result: str  # "1-0", "0-1" or "1/2-1/2"
    reason: str
    pgn: str

    @property
    def torvex_score(self) -> float:
        if self.result == "1/2-1/2":
            return 0.5
        white_won = self.result == "1-0"
        return 1.0 if white_won == self.torvex_white else 0.0


@dataclass
class Tally:
    results: list[GameResult] = field(default_factory=list)
    lock: threading.Lock = field(default_factory=threading.Lock)

    def counts(self) -> tuple[int, int, int]:
        wins = sum(1 for r in self.results if r.torvex_score == 1.0)
        draws = sum(1 for r in self.results if r.torvex_score == 0.5)
        return wins, draws, len(self.results) - wins - draws


def elo_from_score(score: float) -> float:
    """Elo difference that the logistic model gives for an expected score."""
    score = min(max(score, 1e-6), 1 - 1e-6)
    return -400.0 * math.log10(1.0 / score - 1.0)


def elo_interval(wins: int, draws: int, losses: int) -> tuple[float, float, float]:
    """Elo difference and its 95% interval, from the per-game score variance.
    A bound whose score falls outside (0, 1) is infinite."""
    n = wins + draws + losses
    score = (wins + 0.5 * draws) / n
    variance = (wins * (1 - score) ** 2 + draws * (0.5 - score) ** 2 +
                losses * score ** 2) / n
    margin = 1.959964 * math.sqrt(variance / n)
    low = score - margin
    high = score + margin
    return (elo_from_score(score),
            elo_from_score(low) if low > 0 else -math.inf,
            elo_from_score(high) if high < 1 else math.inf)


class ErrorKeepingUci(chess.engine.UciProtocol):
    """The UCI protocol, keeping the engine's "error ..." lines. Torvex prints
    one when it cannot search as asked (a weights file it cannot read, say)
    and still answers with a legal move so that a GUI does not hang; a match
    must not score such moves as the engine's play."""

    def __init__(self) -> None:
        super().__init__()
        self.errors: list[str] = []

    def line_received(self, line: str) -> None:
        if line.startswith("error"):
            self.errors.append(line)
        super().line_received(line)


def open_engine(command: list[str], options: dict[str, str],
                name: str) -> chess.engine.SimpleEngine:
    # The engines' console messages would drown the progress lines.
    engine = chess.engine.SimpleEngine.popen(ErrorKeepingUci, command, timeout=60,
                                             stderr=subprocess.DEVNULL)
    known = engine.options
    for key, value in options.items():
        if key not in known:
            engine.quit()
            raise SystemExit(f"{name} has no UCI option {key!r}")
    engine.configure(options)
    return engine


def play_one(index: int, opening: tuple[str, str], torvex_white: bool,
             args: argparse.Namespace, torvex_options: dict[str, str],
             opponent_options: dict[str, str]) -> GameResult:
    name, moves = opening
    board = chess.Board()
    for uci in moves.split():
        board.push_uci(uci)
    torvex = open_engine([args.torvex] + args.torvex_arg, torvex_options,
                         "Torvex")
    opponent = open_engine([args.opponent] + args.opponent_arg, opponent_options,
                           "the opponent")
    players = {chess.WHITE: torvex if torvex_white else opponent,
               chess.BLACK: opponent if torvex_white else torvex}
    clocks = {chess.WHITE: args.base, chess.BLACK: args.base}
    reason = ""
    result = "*"
    try:
        for engine in (torvex, opponent):
            engine.protocol.send_line("ucinewgame")
        while result == "*":
            outcome = board.outcome(claim_draw=True)
            if outcome is not None:
                result = outcome.result()
                reason = outcome.termination.name.lower()
                break
            if board.ply() >= MAX_PLIES:
                result, reason = "1/2-1/2", "move limit"
                break
            side = board.turn
            if args.nodes:
                limit = chess.engine.Limit(nodes=args.nodes)
            else:
                limit = chess.engine.Limit(
                    white_clock=clocks[chess.WHITE], black_clock=clocks[chess.BLACK],
                    white_inc=args.inc, black_inc=args.inc)
            start = time.monotonic()
            try:
                played = players[side].play(board, limit)
            except chess.engine.EngineError as error:
                result = "0-1" if side == chess.WHITE else "1-0"
                reason = f"engine error: {error}"
                break
            errors = players[side].protocol.errors
            if errors:
                who = "Torvex" if (side == chess.WHITE) == torvex_white else "the opponent"
                raise SystemExit(f"{who} reported {errors[0]!r} in game {index + 1}: "
                                 "the match stops, as its moves are not its own play")
            if not args.nodes:
                clocks[side] -= time.monotonic() - start
            if clocks[side] < 0:
                if board.has_insufficient_material(not side):
                    result = "1/2-1/2"
                else:
                    result = "0-1" if side == chess.WHITE else "1-0"
                reason = "time forfeit"
                break
            clocks[side] += args.inc
            if played.move is None or played.move not in board.legal_moves:
                result = "0-1" if side == chess.WHITE else "1-0"
                reason = f"illegal move {played.move}"
                break
            board.push(played.move)
    finally:
        torvex.quit()
        opponent.quit()

    game = chess.pgn.Game.from_board(board)
    game.headers["Event"] = "Torvex match"
    game.headers["Date"] = datetime.date.today().strftime("%Y.%m.%d")
    game.headers["Round"] = str(index + 1)
    game.headers["White"] = "Torvex" if torvex_white else args.opponent_name
    game.headers["Black"] = args.opponent_name if torvex_white else "Torvex"
    game.headers["Result"] = result
    game.headers["Opening"] = name
    game.headers.update(control_tags(args))
    game.headers["Termination"] = reason
    return GameResult(index, torvex_white, name, result, reason, str(game))


def control_tags(args: argparse.Namespace) -> dict[str, str]:
    """The PGN tags that say how long the players thought: the clock, or
    (no clock, "-") the nodes of every move."""
    if args.nodes:
        return {"TimeControl": "-", "NodesPerMove": str(args.nodes)}
    return {"TimeControl": f"{args.base:g}+{args.inc:g}"}


def describe_control(args: argparse.Namespace) -> str:
    return f"{args.nodes} nodes a move" if args.nodes else f"{args.base:g}s+{args.inc:g}s"


def control_text(tags) -> str:
    """What the control tags of a game (or of control_tags) say, as
    "10+0.1" or "3000 nodes a move"."""
    nodes = tags.get("NodesPerMove")
    return f"{nodes} nodes a move" if nodes else str(tags.get("TimeControl"))


def parse_options(pairs: list[str]) -> dict[str, str]:
    options = {}
    for pair in pairs:
        key, sep, value = pair.partition("=")
        if not sep or not key:
            raise SystemExit(f"option {pair!r} is not NAME=VALUE")
        options[key] = value
    return options


def read_openings(path: str) -> list[tuple[str, str]]:
    """Openings from a file: one per line, UCI moves from the start position
    separated by spaces; blank lines and lines starting with '#' are
    skipped. Each is named by its file and line."""
    openings = []
    with open(path, encoding="utf-8") as lines:
        for number, line in enumerate(lines, 1):
            moves = line.split("#", 1)[0].split()
            if not moves:
                continue
            board = chess.Board()
            for uci in moves:
                try:
                    board.push_uci(uci)
                except ValueError:
                    raise SystemExit(f"{path}:{number}: illegal move {uci!r}") from None
            openings.append((f"{Path(path).name}:{number}", " ".join(moves)))
    if not openings:
        raise SystemExit(f"{path}: no openings")
    return openings


def read_played(path: str, schedule: dict[int, tuple[str, bool]],
                args: argparse.Namespace) -> list[GameResult]:
    """The games of a match file that --resume continues, in the order of
    their rounds. Each must be the game its round has in this match's
    schedule (same opening, same colours, same clock), so that a file of
    another match is refused instead of mixed in."""
    played: dict[int, GameResult] = {}
    with open(path, encoding="utf-8") as lines:
        while True:
            game = chess.pgn.read_game(lines)
            if game is None:
                break
            headers = game.headers
            round_text = headers.get("Round", "")
            where = f"{path}: game of round {round_text or '?'}"
            if not round_text.isdigit() or not 1 <= int(round_text) <= args.games:
                raise SystemExit(f"{where}: not a round of this match of {args.games} games")
            index = int(round_text) - 1
            if index in played:
                raise SystemExit(f"{where}: the round appears twice")
            opening, torvex_white = schedule[index]
            white, black = headers.get("White"), headers.get("Black")
            colours = ("Torvex", args.opponent_name) if torvex_white else (
                args.opponent_name, "Torvex")
            if headers.get("Opening") != opening or (white, black) != colours:
                raise SystemExit(
                    f"{where}: {white} against {black} in {headers.get('Opening')!r}, "
                    f"but this match plays {colours[0]} against {colours[1]} in {opening!r}")
            tags = control_tags(args)
            if any(headers.get(tag) != value for tag, value in tags.items()):
                raise SystemExit(f"{where}: played at {control_text(headers)}, "
                                 f"not {control_text(tags)}")
            result = headers.get("Result")
            if result not in ("1-0", "0-1", "1/2-1/2"):
                raise SystemExit(f"{where}: no result ({result})")
            played[index] = GameResult(index, torvex_white, opening, result,
                                       headers.get("Termination", ""), str(game))
    return [played[index] for index in sorted(played)]


def append_game(path: str, game: GameResult) -> None:
    """Adds a finished game to the match file in one write, so that a match
    killed at any moment leaves whole games behind."""
    data = (game.pgn + "\n\n").encode("utf-8")
    descriptor = os.open(path, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
    try:
        while data:  # A regular file takes it all at once; a short write goes on.
            data = data[os.write(descriptor, data):]
    finally:
        os.close(descriptor)


def record(future, futures, tally, state, args) -> None:
    """Counts one finished game, writes it to the match file and prints its
    progress line."""
    game = future.result()
    if args.pgn:
        append_game(args.pgn, game)
    with tally.lock:
        tally.results.append(game)
        wins, draws, losses = tally.counts()
    colour = "white" if game.torvex_white else "black"
    line = (f"game {game.index + 1:3d}/{args.games}: Torvex {colour:5s} "
            f"{game.result:7s} ({game.reason}, {game.opening})  "
            f"total +{wins} ={draws} -{losses}")
    if state:
        was_decided = state.decided
        state.add(game.index, game.torvex_score)
        line += state.progress()
        if state.decided and not was_decided:
            # Games not yet started are dropped; running ones end.
            for pending in futures:
                pending.cancel()
    print(line, flush=True)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--torvex", default="build/torvex",
                        help="the Torvex binary (default: %(default)s)")
    parser.add_argument("--torvex-arg", action="append", default=[],
                        help="extra command-line argument for Torvex")
    parser.add_argument("--torvex-option", action="append", default=[],
                        metavar="NAME=VALUE", help="UCI option for Torvex")
    parser.add_argument("--opponent", default="/usr/games/stockfish",
                        help="the opponent's UCI binary (default: %(default)s)")
    parser.add_argument("--opponent-arg", action="append", default=[],
                        help="extra command-line argument for the opponent")
    parser.add_argument("--opponent-torvex", action="store_true",
                        help="the opponent is Torvex too (the --torvex binary, its "
                             "--torvex-option values, then --opponent-arg/--opponent-option)")
    parser.add_argument("--opponent-name",
                        help="name in the games (default Stockfish, or \"Torvex (opponent)\")")
    parser.add_argument("--opponent-option", action="append", default=[],
                        metavar="NAME=VALUE", help="UCI option for the opponent")
    parser.add_argument("--opponent-elo", type=int,
                        help="limit the opponent with UCI_LimitStrength/UCI_Elo")
    parser.add_argument("--games", type=int,
                        help="number of games (default: every opening twice, "
                             f"{2 * len(OPENINGS)} with the built-in set; with --sprt the "
                             "most games, 20000)")
    parser.add_argument("--openings", help="file of openings, one line of UCI moves each "
                        "(default: the built-in set)")
    parser.add_argument("--sprt", metavar="ELO0,ELO1",
                        help="stop when a sequential probability ratio test over game pairs "
                             "accepts ELO0 or ELO1 (logistic Elo of Torvex over the opponent)")
    parser.add_argument("--alpha", type=float, default=0.05,
                        help="SPRT false-positive rate (accepting ELO1 when ELO0 holds; "
                             "default: %(default)s)")
    parser.add_argument("--beta", type=float, default=0.05,
                        help="SPRT false-negative rate (default: %(default)s)")
    parser.add_argument("--base", type=float, default=10.0,
                        help="seconds on each clock at the start "
                        "(default: %(default)g)")
    parser.add_argument("--inc", type=float, default=0.1,
                        help="seconds added after each move (default: %(default)g)")
    parser.add_argument("--nodes", type=int,
                        help="search this many nodes a move instead of playing on the clock "
                        "(both players; --base and --inc are then unused)")
    parser.add_argument("--concurrency", type=int, default=1,
                        help="games played at once (default: %(default)s)")
    parser.add_argument("--pgn", help="write each game to this PGN file as it ends "
                        "(default: print them after the summary); the file must not "
                        "exist unless --resume is given")
    parser.add_argument("--resume", action="store_true",
                        help="continue the match in the --pgn file: count its games and "
                             "play the rest (the same command line as the match that "
                             "wrote it)")
    args = parser.parse_args()
    openings = read_openings(args.openings) if args.openings else OPENINGS
    state: Optional[sprt.SequentialTest] = None
    if args.sprt:
        try:
            state = sprt.SequentialTest(*sprt.parse_hypotheses(args.sprt), args.alpha,
                                        args.beta)
        except ValueError as error:
            parser.error(str(error))
    if args.games is None:
        args.games = 20000 if state else 2 * len(openings)
    if state and args.games % 2:
        parser.error("--games must be even with --sprt (games come in pairs)")
    if args.opponent_torvex:
        if args.opponent_elo is not None:
            parser.error("--opponent-elo limits Stockfish, not Torvex")
        args.opponent = args.torvex
    if args.opponent_name is None:
        args.opponent_name = "Torvex (opponent)" if args.opponent_torvex else "Stockfish"
    if args.games < 1 or args.concurrency < 1:
        parser.error("--games and --concurrency must be at least 1")
    if args.base <= 0 or args.inc < 0:
        parser.error("--base must be positive and --inc not negative")
    if args.nodes is not None and args.nodes < 1:
        parser.error("--nodes must be at least 1")
    if args.resume and not args.pgn:
        parser.error("--resume continues the match in a --pgn file")
    if args.pgn and not args.resume and os.path.exists(args.pgn) and \
            os.path.getsize(args.pgn) > 0:
        parser.error(f"{args.pgn} exists: --resume continues its match, "
                     "or name another file")

    torvex_options = parse_options(args.torvex_option)
    # Stockfish searches with one thread unless told otherwise; a Torvex
    # opponent starts from Torvex's own options.
    opponent_options = dict(torvex_options) if args.opponent_torvex else {"Threads": "1"}
    opponent_options.update(parse_options(args.opponent_option))
    if args.opponent_elo is not None:
        opponent_options["UCI_LimitStrength"] = "true"
        opponent_options["UCI_Elo"] = str(args.opponent_elo)
        args.opponent_name += f" (Elo {args.opponent_elo})"

    tally = Tally()
    schedule = [(i, openings[(i // 2) % len(openings)], i % 2 == 0)
                for i in range(args.games)]
    if args.resume and os.path.exists(args.pgn):
        try:
            resumed = read_played(args.pgn, {i: (opening[0], white)
                                             for i, opening, white in schedule}, args)
        except (OSError, UnicodeDecodeError) as error:
            raise SystemExit(f"{args.pgn}: cannot be read: {error}") from None
        for game in resumed:
            tally.results.append(game)
            if state:
                state.add(game.index, game.torvex_score)
        wins, draws, losses = tally.counts()
        print(f"resumed {len(resumed)} games from {args.pgn}: total "
              f"+{wins} ={draws} -{losses}" + (state.progress() if state else ""),
              flush=True)
        done = {game.index for game in resumed}
        schedule = [] if state and state.decided else [
            entry for entry in schedule if entry[0] not in done]
    # Ctrl-C only sets this flag: raised as KeyboardInterrupt it could land
    # inside record() and drop a finished game from the tally or the PGN. The
    # loop below sees the flag, drops the games not yet started and lets the
    # ones being played end, so the summary and the PGN keep what was played.
    # A second Ctrl-C raises at once.
    stop = threading.Event()

    def on_interrupt(signum, frame) -> None:
        if stop.is_set():
            signal.signal(signal.SIGINT, signal.default_int_handler)
            raise KeyboardInterrupt
        stop.set()

    previous_handler = None
    if threading.current_thread() is threading.main_thread():
        previous_handler = signal.signal(signal.SIGINT, on_interrupt)
    interrupted = False
    try:
        with concurrent.futures.ThreadPoolExecutor(args.concurrency) as pool:
            futures = [pool.submit(play_one, i, opening, white, args,
                                   torvex_options, opponent_options)
                       for i, opening, white in schedule]
            pending = set(futures)
            while pending:
                if stop.is_set() and not interrupted:
                    interrupted = True
                    for future in futures:
                        future.cancel()
                    print("\ninterrupted: finishing the games in hand", flush=True)
                done, pending = concurrent.futures.wait(
                    pending, timeout=0.2, return_when=concurrent.futures.FIRST_COMPLETED)
                for future in done:
                    if future.cancelled():
                        continue
                    # A game that failed after Ctrl-C is not worth stopping
                    # the others for; before it, the error ends the match.
                    if interrupted and future.exception() is not None:
                        continue
                    try:
                        record(future, futures, tally, state, args)
                    except BaseException:
                        # Leaving the pool waits for its work: the games not
                        # yet started must not be played first.
                        for pending_game in futures:
                            pending_game.cancel()
                        raise
    finally:
        if previous_handler is not None:
            signal.signal(signal.SIGINT, previous_handler)

    wins, draws, losses = tally.counts()
    n = wins + draws + losses
    if n == 0:
        print("no game was finished")
        return 130 if interrupted else 1
    if state:
        print("\n" + state.summary())
    score = (wins + 0.5 * draws) / n
    print(f"\nTorvex vs {args.opponent_name}, {n} games at {describe_control(args)}")
    print(f"wins {wins}  draws {draws}  losses {losses}  "
          f"score {wins + 0.5 * draws:g}/{n} ({100 * score:.1f}%)")
    if score in (0.0, 1.0):
        # Every game went one way: the logistic model gives no finite figure.
        side = "below" if score == 0.0 else "above"
        print(f"Elo difference: {side} what {n} games can measure")
    else:
        elo, low, high = elo_interval(wins, draws, losses)
        print(f"Elo difference {elo:+.0f}  "
              f"(95% interval {low:+.0f} to {high:+.0f})")

    if args.pgn:
        print(f"games written to {args.pgn}")
    else:
        print("\n" + "\n\n".join(g.pgn for g in sorted(tally.results,
                                                      key=lambda g: g.index)))
    return 130 if interrupted else 0


if __name__ == "__main__":
    sys.exit(main())
