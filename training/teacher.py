"""Teacher-data generator: games played by a UCI engine (Debian's stockfish
by default, any UCI engine works), turned into standard training files by
torvex-makerecords.

Each game starts with a few random legal plies from the start position; the
opening is kept only if the teacher's score stays balanced. Every later
position is searched with a fixed node budget and MultiPV; its move
distribution is a softmax over the MultiPV scores (centipawns divided by a
temperature), and its best score is kept as the position's value target
(version-4 training records). The game ends by the rules (no legal move), by
adjudication (a decisive score held by both sides, or a long run of drawish
scores), or at a ply limit. torvex-makerecords replays every game with the engine's own
rules, cuts it where the rules end it (repetition, 50-move rule, material),
and writes one training file per game.

With --ray ADDRESS the games are tasks on a Ray cluster instead
(training.ray_games), with the same numbers, seeds and files.

One teacher process per worker, all cores by default; a teacher that dies
or stops answering mid-run is started again and its game played again from
the start (the run stops only when one game has lost it three times).
Finished games are
files "game_NNNNNN.gz" in the output directory, so a stopped run resumes
where it was (--games or --positions give the target; a resumed run counts
only the files that read back whole). A position target is met exactly: the
game that reaches it keeps only the positions needed.
"""
from __future__ import annotations

import argparse
import gzip
import math
import multiprocessing
import os
import random
import select
import shutil
import signal
import subprocess
import sys
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable, Iterator, Optional, Sequence

from tqdm import tqdm

from training.cli import make_parser
from training.reader import (RECORD_DTYPES, RECORD_SIZE, TEACHER_FORMAT_VERSION, RecordError,
                             read_records)

DEFAULT_TEACHER = "/usr/games/stockfish"
REPO_ROOT = Path(__file__).resolve().parent.parent
MATE_CP = 10000  # Centipawn stand-in for "mate in 0"; mate in n is this - n.
# Plain centipawn scores are held below this, so that every score above it
# is a mate (in fewer than MATE_CP - CP_LIMIT moves).
CP_LIMIT = MATE_CP - 1000
ALL_MOVES_MULTIPV = 256  # More than any position's number of legal moves.


class TeacherError(RuntimeError):
    """The teacher engine misbehaved or died."""


class EngineError(TeacherError):
    """A teacher engine that had started exited or stopped answering."""


# Tries of one game on a teacher engine that keeps dying: after this many,
# the run stops with the engine's error instead of starting it again.
ENGINE_ATTEMPTS = 3


@dataclass(frozen=True)
class TeacherSettings:
    engine: str = DEFAULT_TEACHER
    nodes: int = 2000
    multipv: int = 8
    temperature_cp: float = 60.0
    value_scale_cp: float = 200.0  # Score to expected result: tanh(cp / this).
    hash_mb: int = 16
    opening_plies: tuple[int, int] = (4, 10)
    balance_cp: int = 150
    sample_plies: int = 30
    resign_cp: int = 1200
    draw_cp: int = 10
    draw_plies: int = 24
    draw_start_ply: int = 80
    max_plies: int = 400
    # Seconds the teacher has to answer "uci" and "isready": a program that
    # is no UCI engine must not hang the run.
    handshake_timeout_s: float = 10.0

    def check(self) -> None:
        """Raises TeacherError naming the first setting that cannot work."""
        for name in ("nodes", "multipv", "max_plies"):
            if getattr(self, name) < 1:
                raise TeacherError(f"--{name.replace('_', '-')} must be at least 1")
        if self.temperature_cp <= 0:
            raise TeacherError("--temperature-cp must be positive")
        if self.handshake_timeout_s <= 0:
            raise TeacherError("--handshake-timeout must be positive")
        if not self.value_scale_cp > 0:
            raise TeacherError("--value-scale-cp must be positive")
        low, high = self.opening_plies
        if low < 0 or low > high:
            raise TeacherError(f"--opening-plies {low} {high}: MIN must be at least 0 and "
                               f"at most MAX")


@dataclass
class Analysis:
    """One search: (move, centipawns for the side to move) best first."""
    lines: list[tuple[str, float]]
    mated: bool = False  # No legal move and in check.

    @property
    def best_cp(self) -> float:
        return self.lines[0][1]


class UciEngine:
    """A UCI engine process driven over its standard streams."""

    def __init__(self, path: str, hash_mb: int, handshake_timeout_s: float = 10.0) -> None:
        try:
            self.process = subprocess.Popen(
                [path], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                stderr=subprocess.DEVNULL, bufsize=0)
        except OSError as error:
            raise TeacherError(f"cannot start teacher {path}: {error}") from error
        self.path = path
        self.multipv = 0
        self.handshake_timeout_s = handshake_timeout_s
        self._pending = b""
        try:
            self._send("uci")
            self._wait_for("uci", "uciok", handshake_timeout_s)
            self._send("setoption name Threads value 1")
            self._send(f"setoption name Hash value {hash_mb}")
            self._ready()
        except TeacherError:
            self.close()
            raise

    def _send(self, line: str) -> None:
        assert self.process.stdin is not None
        try:
            self.process.stdin.write((line + "\n").encode())
        except BrokenPipeError as error:
            raise EngineError(f"teacher {self.path} exited") from error

    def _read(self, deadline: Optional[float] = None) -> str:
        """The next line. Raises TimeoutError when `deadline` (monotonic
        seconds) passes before a whole line has arrived."""
        assert self.process.stdout is not None
        fd = self.process.stdout.fileno()
        while b"\n" not in self._pending:
            if deadline is not None:
                left = deadline - time.monotonic()
                if left <= 0 or not select.select([fd], [], [], left)[0]:
                    raise TimeoutError
            chunk = os.read(fd, 65536)
            if not chunk:
                raise EngineError(f"teacher {self.path} exited")
            self._pending += chunk
        line, _, self._pending = self._pending.partition(b"\n")
        return line.decode(errors="replace").rstrip("\r")

    def _wait_for(self, command: str, word: str, timeout: Optional[float] = None) -> None:
        deadline = None if timeout is None else time.monotonic() + timeout
        try:
            while self._read(deadline).split(" ", 1)[0] != word:
                if deadline is not None and time.monotonic() > deadline:
                    raise TimeoutError
        except TimeoutError:
            hint = ": is it a UCI engine?" if command == "uci" else ""
            raise EngineError(
                f"teacher {self.path} did not answer \"{command}\" with \"{word}\" within "
                f"{timeout:g} s{hint}") from None

    def _ready(self) -> None:
        self._send("isready")
        self._wait_for("isready", "readyok", self.handshake_timeout_s)

    def new_game(self) -> None:
        self._send("ucinewgame")
        self._ready()

    def set_multipv(self, count: int) -> None:
        if count != self.multipv:
            self._send(f"setoption name MultiPV value {count}")
            self.multipv = count

    def analyse(self, moves: Sequence[str], limit: str, multipv: int) -> Analysis:
        """Searches the position after `moves` from the start ("go " + limit)."""
        self.set_multipv(multipv)
        self._send("position startpos" + (" moves " + " ".join(moves) if moves else ""))
        self._send("go " + limit)
        latest: dict[int, tuple[str, float]] = {}
        mate_zero = False
        while True:
            line = self._read()
            if line.startswith("bestmove"):
                break
            if not line.startswith("info") or " score " not in line:
                continue
            words = line.split()
            if "lowerbound" in words or "upperbound" in words:
                continue
            cp = _score_of(words)
            if cp is None:
                continue
            if "pv" not in words:
                mate_zero = mate_zero or ("mate" in words and cp <= -MATE_CP)
                continue
            index = int(words[words.index("multipv") + 1]) if "multipv" in words else 1
            latest[index] = (words[words.index("pv") + 1], cp)
        # A search stopped inside an iteration can report one move under two
        # MultiPV ranks (the later from the older iteration): keep the first.
        lines: list[tuple[str, float]] = []
        seen: set[str] = set()
        for index in sorted(latest):
            move, cp = latest[index]
            if move not in seen:
                seen.add(move)
                lines.append((move, cp))
        lines.sort(key=lambda item: -item[1])
        return Analysis(lines, mated=mate_zero and not lines)

    def close(self) -> None:
        try:
            self._send("quit")
            assert self.process.stdin is not None
            self.process.stdin.close()  # End of input also stops a program that is no engine.
            self.process.wait(timeout=5)
        except (TeacherError, subprocess.TimeoutExpired, OSError):
            self.process.kill()
            self.process.wait()


class TeacherSeat:
    """One worker's teacher engine, started again when it dies or stops
    answering in the middle of a game: the game is played again from its
    start (its moves depend only on the seed and its number), so a run of
    many hours does not end for one lost engine process."""

    def __init__(self, settings: TeacherSettings) -> None:
        self.settings = settings
        self.engine: Optional[UciEngine] = self._start()

    def _start(self) -> UciEngine:
        return UciEngine(self.settings.engine, self.settings.hash_mb,
                         self.settings.handshake_timeout_s)

    def play(self, number: int, seed: int,
             on_restart: Callable[[str], None] = lambda text: None) -> Game:
        attempt = 1
        while True:
            try:
                if self.engine is None:
                    self.engine = self._start()
                return play_game(self.engine, number, self.settings, seed)
            except EngineError as error:
                self.close()
                if attempt == ENGINE_ATTEMPTS:
                    raise EngineError(f"{error} ({ENGINE_ATTEMPTS} times on this game)") from None
                on_restart(f"game {number}: {error}; starting the teacher again")
                attempt += 1

    def close(self) -> None:
        if self.engine is not None:
            self.engine.close()
            self.engine = None


def _score_of(words: list[str]) -> Optional[float]:
    i = words.index("score")
    if i + 2 >= len(words):
        return None
    kind, amount = words[i + 1], words[i + 2]
    try:
        value = int(amount)
    except ValueError:
        return None
    if kind == "cp":
        return float(max(-CP_LIMIT, min(CP_LIMIT, value)))
    if kind == "mate":
        return float(MATE_CP - value) if value > 0 else float(-MATE_CP - value)
    return None


def score_line(cp: float) -> str:
    """torvex-makerecords' "score" line for a score of _score_of's scale."""
    if cp > CP_LIMIT:
        return f"score mate {round(MATE_CP - cp)}"
    if cp < -CP_LIMIT:
        return f"score mate {-round(MATE_CP + cp)}"
    return f"score cp {round(cp)}"


def distribution(lines: Sequence[tuple[str, float]], temperature_cp: float) -> list[tuple[str, float]]:
    """Softmax over centipawn scores divided by the temperature."""
    best = max(cp for _, cp in lines)
    weights = [math.exp((cp - best) / temperature_cp) for _, cp in lines]
    total = sum(weights)
    return [(move, w / total) for (move, _), w in zip(lines, weights)]


@dataclass
class Game:
    number: int
    opening: list[str] = field(default_factory=list)
    plies: list[tuple[str, list[tuple[str, float]]]] = field(default_factory=list)
    result: str = "*"
    # The teacher's best score of each recorded ply's position, for the side
    # to move, centipawns with mates as MATE_CP - n (see _score_of); None or
    # missing: no score.
    scores: list[Optional[float]] = field(default_factory=list)

    def text(self) -> str:
        """The game in torvex-makerecords' input format."""
        out = [f"game {self.number}", "start startpos"]
        out.extend(f"move {move}" for move in self.opening)
        for i, (move, dist) in enumerate(self.plies):
            score = self.scores[i] if i < len(self.scores) else None
            if score is not None:
                out.append(score_line(score))
            out.append(f"move {move} " + " ".join(f"{m}:{p:.6g}" for m, p in dist))
        out.append(f"result {self.result}")
        out.append("end")
        return "\n".join(out) + "\n"

    def moves(self) -> list[str]:
        return self.opening + [move for move, _ in self.plies]


def _pick_opening(engine: UciEngine, settings: TeacherSettings, rng: random.Random) -> list[str]:
    low, high = settings.opening_plies
    for _ in range(50):
        moves: list[str] = []
        for _ in range(rng.randint(low, high)):
            legal = engine.analyse(moves, "depth 1", ALL_MOVES_MULTIPV).lines
            if not legal:
                break
            moves.append(rng.choice(sorted(move for move, _ in legal)))
        else:
            check = engine.analyse(moves, f"nodes {settings.nodes}", 1)
            if check.lines and abs(check.best_cp) <= settings.balance_cp:
                return moves
    raise TeacherError("no balanced opening found in 50 tries")


def play_game(engine: UciEngine, number: int, settings: TeacherSettings, seed: int) -> Game:
    rng = random.Random(f"{seed}:{number}")
    engine.new_game()
    game = Game(number, opening=_pick_opening(engine, settings, rng))
    drawish = 0
    previous_cp: Optional[float] = None
    while True:
        ply = len(game.opening) + len(game.plies)
        white_to_move = ply % 2 == 0
        if ply >= settings.max_plies:
            game.result = "1/2-1/2"
            return game
        analysis = engine.analyse(game.moves(), f"nodes {settings.nodes}", settings.multipv)
        if not analysis.lines:
            if analysis.mated:
                game.result = "0-1" if white_to_move else "1-0"
            else:
                game.result = "1/2-1/2"
            return game
        dist = distribution(analysis.lines, settings.temperature_cp)
        if len(game.plies) < settings.sample_plies:
            move = rng.choices([m for m, _ in dist], weights=[p for _, p in dist])[0]
        else:
            move = analysis.lines[0][0]
        game.plies.append((move, dist))
        game.scores.append(analysis.best_cp)
        cp = analysis.best_cp
        # Both sides agree that the game is decided: the side to move now
        # sees what its opponent saw a ply before, with the sign turned.
        if (previous_cp is not None and abs(cp) >= settings.resign_cp
                and abs(previous_cp) >= settings.resign_cp and (cp > 0) != (previous_cp > 0)):
            winner_is_white = white_to_move == (cp > 0)
            game.result = "1-0" if winner_is_white else "0-1"
            return game
        previous_cp = cp
        drawish = drawish + 1 if abs(cp) <= settings.draw_cp else 0
        if ply >= settings.draw_start_ply and drawish >= settings.draw_plies:
            game.result = "1/2-1/2"
            return game


def game_path(out_dir: Path, number: int) -> Path:
    return out_dir / f"game_{number:06d}.gz"


def positions_in(path: Path) -> int:
    """Positions of a finished training file, from the gzip trailer's
    uncompressed size (exact for files under 4 GiB) and the record size of
    the first record's version."""
    with gzip.open(path, "rb") as stream:
        version = int.from_bytes(stream.read(4), "little")
    size = RECORD_DTYPES[version].itemsize if version in RECORD_DTYPES else RECORD_SIZE
    with open(path, "rb") as f:
        f.seek(-4, os.SEEK_END)
        return int.from_bytes(f.read(4), "little") // size


def write_training_file(makerecords: str, game: Game, staging: Path,
                        value_scale_cp: float = TeacherSettings.value_scale_cp
                        ) -> tuple[int, Optional[Path]]:
    """Runs torvex-makerecords on one game into the staging directory, as
    version-4 records with the teacher's scores. Returns the game's
    positions and its file (0 and None when the rules ended it before its
    first recorded position)."""
    text_path = staging / f"game_{game.number:06d}.txt"
    text_path.write_text(game.text())
    result = subprocess.run([makerecords, f"--input={text_path}", f"--out-dir={staging}",
                             f"--record-version={TEACHER_FORMAT_VERSION}",
                             f"--value-scale-cp={value_scale_cp!r}"],
                            capture_output=True, text=True)
    text_path.unlink()
    if result.returncode != 0:
        raise TeacherError(f"torvex-makerecords failed on game {game.number}: "
                           f"{result.stderr.strip()}")
    staged = game_path(staging, game.number)
    if not staged.exists():
        return 0, None
    try:
        return len(read_records(staged)), staged
    except RecordError as error:
        raise TeacherError(f"torvex-makerecords wrote a bad file: {error}") from error


def publish_game(staged: Path, out_dir: Path, number: int, count: int,
                 limit: Optional[int]) -> int:
    """Moves a staged game of `count` positions into `out_dir` in one
    rename, so the directory only ever holds complete files; with `limit`
    below `count`, only the game's first `limit` positions (a position
    target is met within the game). Returns the positions published."""
    if limit is not None and limit < count:
        records = read_records(staged)[:limit]
        cut = staged.with_name(staged.name + ".cut")
        with gzip.open(cut, "wb") as out:
            out.write(records.tobytes())
        cut.replace(staged)
        count = limit
    staged.replace(game_path(out_dir, number))
    return count


@dataclass(frozen=True)
class EngineRestart:
    """A worker's note to the parent: its teacher died and was started again."""
    text: str


def _exit_on_signal(signum: int, frame: object) -> None:
    signal.signal(signum, signal.SIG_DFL)  # A second one ends the process at once.
    raise SystemExit(128 + signum)


def _worker_main(tasks: multiprocessing.Queue, results: multiprocessing.Queue,
                 settings: TeacherSettings, makerecords: str, out_dir: Path, seed: int) -> None:
    """One worker process: its own teacher engine plays the game numbers it
    takes from `tasks` (None ends it) and reports (number, positions, staged
    file, its first plies), a note when its teacher was started again, or the
    error that stopped it, on `results`. The parent publishes
    the files, so a run stopped at its target leaves no extra game."""
    signal.signal(signal.SIGINT, signal.SIG_IGN)  # The parent stops the workers.
    # Hidden inside the output directory (same file system, so the final
    # rename is atomic); readers of training files skip hidden names.
    staging = out_dir / f".part-{os.getpid()}"
    staging.mkdir(exist_ok=True)
    try:
        seat = TeacherSeat(settings)
    except TeacherError as error:
        results.put(str(error))
        return
    # The parent stops a worker with SIGTERM. While it plays, SIGTERM raises
    # SystemExit and unwinds it: subprocess.run kills and reaps a
    # torvex-makerecords still running, which would otherwise go on writing
    # into the staging directory after the parent removed it, and the teacher
    # is closed. Outside the games (and during interpreter shutdown, where an
    # exception would print a traceback) SIGTERM ends the process as usual.
    signal.signal(signal.SIGTERM, _exit_on_signal)
    try:
        while (number := tasks.get()) is not None:
            game = seat.play(number, seed, lambda text: results.put(EngineRestart(text)))
            count, staged = write_training_file(makerecords, game, staging,
                                                settings.value_scale_cp)
            results.put((number, count, None if staged is None else str(staged),
                         " ".join(game.moves()[:PREFIX_PLIES])))
    except Exception as error:  # Reported to the parent, which stops the run.
        results.put(f"game {number}: {error}")
    finally:
        seat.close()
        signal.signal(signal.SIGTERM, signal.SIG_DFL)


def find_makerecords(explicit: Optional[str]) -> str:
    candidates = [explicit] if explicit else [
        str(REPO_ROOT / "build" / "torvex-makerecords"), shutil.which("torvex-makerecords") or ""]
    for candidate in candidates:
        if candidate and os.access(candidate, os.X_OK):
            return candidate
    raise TeacherError("torvex-makerecords not found: build it (cmake --build build) "
                       "or pass --makerecords")


def _count_records(path: Path) -> tuple[int, Optional[str]]:
    """Positions of one finished game file, or the reason it does not read back."""
    try:
        return len(read_records(path)), None
    except RecordError as error:
        return 0, str(error)


def existing_games(out_dir: Path, progress: bool = False, workers: int = 1) -> dict[int, int]:
    """Finished games in the directory and their positions: the files that
    read back whole as training data. Others (empty, cut short, garbage)
    are reported and played again. Removes the temporary files of games
    that a stopped run left unfinished. Reading every file back is what a
    resume spends its first minutes on (150-200 files/s on one core), so
    with `workers` > 1 the files are read by that many processes."""
    for staging in out_dir.glob(".part-*"):
        shutil.rmtree(staging, ignore_errors=True)
    numbered = []
    for path in out_dir.glob("game_*.gz"):
        stem = path.name[len("game_"):-len(".gz")]
        if stem.isdigit():
            numbered.append((int(stem), path))
    numbered.sort()
    paths = [path for _, path in numbered]
    bar = tqdm(total=len(paths), unit="file", desc="checking finished games",
               disable=not progress or not numbered, leave=False)
    pool = (multiprocessing.get_context("spawn").Pool(min(workers, len(paths)))
            if workers > 1 and len(paths) > 1 else None)
    counts = []
    try:
        for count in (pool.imap(_count_records, paths, chunksize=64) if pool
                      else map(_count_records, paths)):
            counts.append(count)
            bar.update()
    finally:
        if pool is not None:
            pool.terminate()
    bar.close()
    done: dict[int, int] = {}
    for (number, _), (positions, problem) in zip(numbered, counts):
        if problem is None:
            done[number] = positions
        else:
            tqdm.write(f"warning: {problem}; game {number} will be played again", file=sys.stderr)
    return done


def _prepare_out_dir(out_dir: Path) -> None:
    if out_dir.exists() and not out_dir.is_dir():
        raise TeacherError(f"--out {out_dir} is not a directory")
    try:
        out_dir.mkdir(parents=True, exist_ok=True)
    except OSError as error:
        raise TeacherError(f"cannot create --out {out_dir}: {error.strerror}") from error
    if not os.access(out_dir, os.W_OK | os.X_OK):
        raise TeacherError(f"--out {out_dir} is not writable")


# The first plies of every game, one line "NUMBER MOVE..." per game.
PREFIX_PLIES = 12


def prefix_file(out_dir: Path) -> Path:
    """Next to the output directory, DIR.prefixes: inside it, it would be
    read as a training file."""
    out_dir = Path(out_dir).resolve()
    return out_dir.with_name(out_dir.name + ".prefixes")


def shared_prefixes(out_dir: Path) -> tuple[int, int]:
    """(games listed, games whose first PREFIX_PLIES plies are those of
    another listed game) from the output directory's prefix file; a game
    listed twice (a resumed run) counts once."""
    try:
        lines = prefix_file(out_dir).read_text().splitlines()
    except FileNotFoundError:
        return 0, 0
    prefix_of: dict[str, str] = {}
    for line in lines:
        number, _, moves = line.partition(" ")
        prefix_of[number] = moves
    counts: dict[str, int] = {}
    for moves in prefix_of.values():
        counts[moves] = counts.get(moves, 0) + 1
    return len(prefix_of), sum(n for n in counts.values() if n > 1)


def generate(out_dir: Path, settings: TeacherSettings, games: Optional[int],
             positions: Optional[int], workers: int, seed: int, makerecords: str,
             progress: bool = True) -> tuple[int, int, float]:
    """Plays games until the targets are met; a position target is met
    exactly (the game that reaches it is cut there). Returns (games,
    positions, seconds) of this run."""
    settings.check()
    if workers < 1:
        raise TeacherError("--workers must be at least 1")
    if games is None and positions is None:
        raise TeacherError("give --games or --positions")
    check_engine(settings.engine)
    _prepare_out_dir(out_dir)
    done = existing_games(out_dir, progress, workers)
    have = sum(done.values())

    def todo() -> Iterator[int]:
        number = 0
        while True:
            if games is not None and number >= games:
                return
            if number not in done:
                yield number
            number += 1

    start = time.monotonic()
    played = new_positions = 0
    total = positions if positions is not None else games
    unit = "pos" if positions is not None else "game"
    initial = have if positions is not None else len([n for n in done if n < (games or 0)])
    bar = tqdm(total=total, initial=min(initial, total or 0), unit=unit, disable=not progress,
               smoothing=0.05, desc="teacher")
    context = multiprocessing.get_context("spawn")
    tasks: multiprocessing.Queue = context.Queue()
    results: multiprocessing.Queue = context.Queue()
    processes = [context.Process(target=_worker_main, daemon=True,
                                 args=(tasks, results, settings, makerecords, out_dir, seed))
                 for _ in range(workers)]
    for process in processes:
        process.start()
    # Games are handed out a few at a time, so that a position target stops
    # the run soon after it is met.
    numbers = todo()
    in_flight = 0

    def missing() -> Optional[int]:
        return None if positions is None else max(positions - have - new_positions, 0)

    def submit() -> None:
        nonlocal in_flight
        number = next(numbers, None)
        if number is not None:
            tasks.put(number)
            in_flight += 1

    stopped = False
    try:
        for _ in range(workers + 2):
            if missing() != 0:
                submit()
        while in_flight and missing() != 0:
            result = results.get()
            if isinstance(result, EngineRestart):
                bar.write(result.text, file=sys.stderr)
                continue
            if isinstance(result, str):
                raise TeacherError(result)
            in_flight -= 1
            played += 1
            number, count, staged, prefix = result
            if staged is not None:
                count = publish_game(Path(staged), out_dir, number, count, missing())
                with open(prefix_file(out_dir), "a") as prefixes:
                    prefixes.write(f"{number} {prefix}\n")
            new_positions += count
            bar.update(count if positions is not None else 1)
            elapsed = time.monotonic() - start
            bar.set_postfix(games=played, pos_s=f"{new_positions / max(elapsed, 1e-9):.0f}")
            if missing() != 0:
                submit()
    except KeyboardInterrupt:
        stopped = True
        bar.write("stopped; run the same command again to resume", file=sys.stderr)
    finally:
        for _ in processes:
            tasks.put(None)
        for process in processes:
            if stopped or in_flight:
                process.terminate()  # It kills its makerecords and closes its teacher.
            process.join()
        bar.close()
        for staging in out_dir.glob(".part-*"):
            shutil.rmtree(staging, ignore_errors=True)
    return played, new_positions, time.monotonic() - start


def check_engine(engine: str) -> None:
    if shutil.which(engine) is None and not os.access(engine, os.X_OK):
        raise TeacherError(f"teacher engine not found: {engine}")


def build_parser() -> argparse.ArgumentParser:
    d = TeacherSettings()
    parser = make_parser("teacher", __doc__.split("\n\n")[0])
    parser.add_argument("--out", type=Path, required=True,
                        help="directory for the training files (created if missing; a run "
                             "into a directory with games resumes)")
    parser.add_argument("--games", type=int, help="number of games (game numbers 0..N-1)")
    parser.add_argument("--positions", type=int,
                        help="stop when the directory holds this many positions")
    parser.add_argument("--engine", default=d.engine, help="UCI teacher engine")
    parser.add_argument("--nodes", type=int, default=d.nodes, help="teacher nodes per move")
    parser.add_argument("--multipv", type=int, default=d.multipv, help="moves scored per position")
    parser.add_argument("--temperature-cp", type=float, default=d.temperature_cp,
                        help="softmax temperature in centipawns")
    parser.add_argument("--value-scale-cp", type=float, default=d.value_scale_cp,
                        help="centipawns of the value target's conversion tanh(cp / F)")
    parser.add_argument("--opening-plies", type=int, nargs=2, default=d.opening_plies,
                        metavar=("MIN", "MAX"), help="random plies at the start")
    parser.add_argument("--balance-cp", type=int, default=d.balance_cp,
                        help="largest teacher score an opening may leave")
    parser.add_argument("--sample-plies", type=int, default=d.sample_plies,
                        help="plies after the opening whose move is sampled from the distribution")
    parser.add_argument("--resign-cp", type=int, default=d.resign_cp,
                        help="the game is won when both sides' scores pass this many centipawns "
                             "for the same side")
    parser.add_argument("--draw-cp", type=int, default=d.draw_cp,
                        help="a score within this many centipawns of 0 counts as drawish")
    parser.add_argument("--draw-plies", type=int, default=d.draw_plies,
                        help="drawish plies in a row that end the game as a draw (after ply "
                             f"{d.draw_start_ply})")
    parser.add_argument("--max-plies", type=int, default=d.max_plies,
                        help="plies after which the game is a draw")
    parser.add_argument("--handshake-timeout", type=float, default=d.handshake_timeout_s,
                        help="seconds the teacher has to answer \"uci\" and \"isready\"")
    parser.add_argument("--workers", type=int, default=os.cpu_count() or 1,
                        help="games in parallel, one teacher process each (default: the "
                             "cores, here %(default)s)")
    parser.add_argument("--seed", type=int, default=1,
                        help="seed of the openings and sampled moves")
    parser.add_argument("--makerecords",
                        help="path of torvex-makerecords (default: build/torvex-makerecords in "
                             "the source tree, else the one on PATH)")
    parser.add_argument("--ray", metavar="ADDRESS",
                        help="play the games as tasks on this Ray cluster (HOST:PORT of its "
                             "head; every node needs the teacher and torvex-makerecords at the "
                             "same paths; run with .venv/bin/python); --workers is then unused")
    parser.add_argument("--games-per-task", type=int, default=2,
                        help="with --ray: games per task (what a dying node can cost)")
    return parser


def _generate_on_cluster(args: argparse.Namespace,
                         settings: TeacherSettings) -> tuple[int, int, float]:
    """generate() with the games played as tasks on a Ray cluster."""
    from training import ray_games  # Imports Ray: only with --ray.

    if args.games is None and args.positions is None:
        raise TeacherError("give --games or --positions")
    if args.games_per_task < 1:
        raise TeacherError("--games-per-task must be at least 1")
    _prepare_out_dir(args.out)
    makerecords = str(Path(find_makerecords(args.makerecords)).resolve())
    start = time.monotonic()
    try:
        played, count = ray_games.teacher_games(
            args.ray, args.out, settings, args.games, args.positions, args.seed, makerecords,
            args.games_per_task)
    except ray_games.ClusterError as error:
        raise TeacherError(str(error)) from error
    return played, count, time.monotonic() - start


def main(argv: Optional[list[str]] = None) -> int:
    parser = build_parser()
    args = parser.parse_args(argv)
    # Ctrl-C or SIGTERM stop the run cleanly (finished games stay), also
    # when the shell started it with SIGINT ignored.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    signal.signal(signal.SIGTERM, signal.default_int_handler)
    settings = TeacherSettings(
        engine=args.engine, nodes=args.nodes, multipv=args.multipv,
        temperature_cp=args.temperature_cp, value_scale_cp=args.value_scale_cp,
        opening_plies=tuple(args.opening_plies),
        balance_cp=args.balance_cp, sample_plies=args.sample_plies, resign_cp=args.resign_cp,
        draw_cp=args.draw_cp, draw_plies=args.draw_plies, max_plies=args.max_plies,
        handshake_timeout_s=args.handshake_timeout)
    try:
        # The settings and the engine first: their errors name what the user typed.
        settings.check()
        if args.workers < 1:
            raise TeacherError("--workers must be at least 1")
        check_engine(settings.engine)
        if args.ray:
            played, count, seconds = _generate_on_cluster(args, settings)
            where = f"Ray cluster {args.ray}"
        else:
            played, count, seconds = generate(
                args.out, settings, args.games, args.positions, args.workers, args.seed,
                find_makerecords(args.makerecords))
            where = f"{args.workers} workers"
    except TeacherError as error:
        parser.exit(1, f"error: {error}\n")
    listed, sharing = shared_prefixes(args.out)
    if listed:
        print(f"{sharing} of {listed} games share their first {PREFIX_PLIES} plies with "
              f"another game ({100 * sharing / listed:.2f}%)")
    print(f"{played} games, {count} positions in {seconds:.1f} s "
          f"({count / max(seconds, 1e-9):.0f} positions/s, {where})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
