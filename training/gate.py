"""The loop's gate stage: the candidate network against the current best in
the engine's own tournament mode, decided by a sequential probability ratio
test over game pairs (tools/sprt.py).

The tournament alternates colours from game to game, so games 2k and 2k+1
are one pair with swapped colours; the first few moves are played with a
decaying temperature so that pairs do not repeat each other. After every
finished pair the log-likelihood ratio is computed, and the tournament is
stopped as soon as it crosses a bound. A test still undecided after
`max_games` rejects the candidate: promotion needs evidence.

The verdict is written to RUN/gates/gen-NNNN.json by atomic rename before
the loop acts on it, so a restarted loop reuses a finished gate instead of
playing it again.
"""
from __future__ import annotations

import json
import math
import signal
import subprocess
import sys
from dataclasses import asdict, dataclass
from pathlib import Path
from typing import Callable, Optional, Sequence

from training.generate import die_with_parent, stop_engine
from training.run_state import atomic_write_text

# tools/ is not a package: its SPRT arithmetic is shared with tools/match.py.
sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tools"))
import sprt  # noqa: E402

TEMPERATURE_DECAY_MOVES = 10


@dataclass
class GateSettings:
    engine: Path
    visits: int = 200
    parallelism: int = 8
    max_games: int = 400
    elo0: float = 0.0
    elo1: float = 10.0
    alpha: float = 0.05
    beta: float = 0.05
    extra_args: Sequence[str] = ()


@dataclass
class GateResult:
    games: int
    counts: list[int]  # Pentanomial counts for the candidate.
    llr: float
    lower: float
    upper: float
    decision: str  # "H1" (promote), "H0" or "undecided" (reject).
    elo: float
    elo_error: float  # Half-width of the 95% interval.

    @property
    def promoted(self) -> bool:
        return self.decision == "H1"


def candidate_score(result: str, player1_black: bool) -> float:
    """The candidate's (player 1's) score of one game."""
    if result == "draw":
        return 0.5
    if result not in ("whitewon", "blackwon"):
        raise ValueError(f"unknown game result {result!r}")
    white_won = result == "whitewon"
    return 1.0 if white_won != player1_black else 0.0


def parse_game(line: str) -> Optional[tuple[int, float]]:
    """(game id, candidate score) of a "gameready" line, else None."""
    words = line.split()
    if not words or words[0] != "gameready":
        return None
    fields = dict(zip(words[1::2], words[2::2]))
    return int(fields["gameid"]), candidate_score(fields["result"], fields["player1"] == "black")


def run_gate(settings: GateSettings, candidate: Path, best: Path, out: Path,
             report: Callable[[GateResult], None] = lambda result: None) -> GateResult:
    """Plays the gate, writes its verdict to `out` and returns it; a verdict
    already at `out` is returned without playing."""
    if out.exists():
        return GateResult(**json.loads(out.read_text()))
    command = [str(settings.engine), "selfplay", f"--games={settings.max_games}",
               f"--parallelism={settings.parallelism}", f"--visits={settings.visits}",
               "--no-noise", f"--tempdecay-moves={TEMPERATURE_DECAY_MOVES}",
               f"--player1.weights={Path(candidate).resolve()}",
               f"--player2.weights={Path(best).resolve()}", *settings.extra_args]
    test = sprt.SequentialTest(settings.elo0, settings.elo1, settings.alpha, settings.beta)
    games = 0
    result = GateResult(0, test.counter.counts, 0.0, test.lower, test.upper, "undecided", 0.0,
                        math.inf)
    process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                               text=True, preexec_fn=die_with_parent)
    try:
        for line in process.stdout:
            game = parse_game(line)
            if game is None:
                continue
            games += 1
            pairs = test.counter.pairs
            test.add(*game)
            if test.counter.pairs == pairs:
                continue
            elo, error = sprt.pair_elo(test.counter.counts)
            result = GateResult(games, list(test.counter.counts), test.ratio, test.lower,
                                test.upper, test.decided or "undecided", elo, error)
            report(result)
            if test.decided:
                break
    finally:
        stop_engine(process)
    if result.decision == "undecided" and process.returncode not in (0, -signal.SIGTERM):
        raise RuntimeError(f"the gate's tournament failed (exit status {process.returncode}): "
                           + " ".join(command))
    if games == 0:
        raise RuntimeError("the gate's tournament finished without a game: " + " ".join(command))
    atomic_write_text(out, json.dumps(asdict(result), indent=1) + "\n")
    return result
