"""Sequential probability ratio test for engine matches, over game pairs.

The games of a match come in pairs: one opening, played once with each
colour. A pair scores 0, 0.5, 1, 1.5 or 2 points for the tested player, so
the pairs fall into five classes (the pentanomial count). Counting pairs
rather than games takes the correlation between the two games of an opening
into account: an opening that favours one colour shows up as 1-1 pairs, not
as independent wins and losses.

The test compares two hypotheses about the tested player's Elo difference,
ELO0 (usually 0) and ELO1 (the improvement that is worth having), on the
logistic scale (expected score 1 / (1 + 10^(-elo / 400))). After each pair
it computes the log-likelihood ratio of the counts under the two
hypotheses: for each hypothesis, the five class probabilities that are most
likely given the counts among those whose mean score is the hypothesis's
(a maximum-likelihood fit under one linear constraint). The match stops
when the ratio leaves (log(beta / (1 - alpha)), log((1 - beta) / alpha)):
above, ELO1 is accepted (false-positive rate alpha); below, ELO0 (false-
negative rate beta).
"""
from __future__ import annotations

import math
from typing import Optional, Sequence

# The per-game score of each pentanomial class: pair points / 2.
PAIR_SCORES = (0.0, 0.25, 0.5, 0.75, 1.0)
# Added to every class when one is empty, so that a hypothesis whose mean
# lies outside the scores seen so far still has a finite likelihood.
PSEUDO_COUNT = 1e-3


def score_of_elo(elo: float) -> float:
    """Expected score of a player `elo` points stronger (logistic model)."""
    return 1.0 / (1.0 + 10.0 ** (-elo / 400.0))


def pair_class(points: float) -> int:
    """The pentanomial class (0..4) of a pair that scored `points` (0..2)."""
    index = round(points * 2)
    if not 0 <= index <= 4 or abs(index - points * 2) > 1e-9:
        raise ValueError(f"a pair cannot score {points} points")
    return index


def _constrained_fit(frequencies: Sequence[float], mean: float) -> list[float]:
    """The class probabilities p closest to the frequencies f in the
    maximum-likelihood sense with sum p_i x_i = mean: p_i = f_i / (1 +
    lam (x_i - mean)), lam the root of sum f_i (x_i - mean) / (1 + lam (x_i -
    mean)) = 0, found by bisection (the sum falls as lam grows)."""
    shifted = [x - mean for x in PAIR_SCORES]
    # 1 + lam * shifted_i must stay positive for every class.
    low = max((-1.0 / d for d in shifted if d > 0), default=-1e9)
    high = min((-1.0 / d for d in shifted if d < 0), default=1e9)

    def slope(lam: float) -> float:
        return sum(f * d / (1.0 + lam * d) for f, d in zip(frequencies, shifted))

    span = high - low
    low, high = low + 1e-12 * span, high - 1e-12 * span
    for _ in range(200):
        middle = 0.5 * (low + high)
        if slope(middle) > 0:
            low = middle
        else:
            high = middle
    lam = 0.5 * (low + high)
    return [f / (1.0 + lam * d) for f, d in zip(frequencies, shifted)]


def llr(counts: Sequence[int], elo0: float, elo1: float) -> float:
    """Log-likelihood ratio of ELO1 against ELO0 for pentanomial counts
    (pairs scoring 0, 0.5, 1, 1.5, 2 points). 0 before the first pair."""
    if len(counts) != 5 or any(c < 0 for c in counts):
        raise ValueError(f"pentanomial counts must be five non-negative numbers: {counts}")
    pairs = sum(counts)
    if pairs == 0:
        return 0.0
    padded = [c + PSEUDO_COUNT for c in counts] if 0 in counts else list(counts)
    total = sum(padded)
    frequencies = [c / total for c in padded]
    p0 = _constrained_fit(frequencies, score_of_elo(elo0))
    p1 = _constrained_fit(frequencies, score_of_elo(elo1))
    return total * sum(f * math.log(a / b) for f, a, b in zip(frequencies, p1, p0) if f > 0)


def bounds(alpha: float, beta: float) -> tuple[float, float]:
    """(lower, upper): below lower ELO0 is accepted, above upper ELO1."""
    if not (0 < alpha < 1 and 0 < beta < 1):
        raise ValueError("alpha and beta must lie between 0 and 1")
    return math.log(beta / (1 - alpha)), math.log((1 - beta) / alpha)


def decision(ratio: float, alpha: float, beta: float) -> Optional[str]:
    """"H1" once the ratio reaches the upper bound, "H0" once it reaches
    the lower one, None while the test goes on."""
    lower, upper = bounds(alpha, beta)
    if ratio >= upper:
        return "H1"
    if ratio <= lower:
        return "H0"
    return None


def pair_elo(counts: Sequence[int]) -> tuple[float, float]:
    """Elo difference and the half-width of its 95% interval from
    pentanomial counts (the pairs' mean score and its standard error,
    through the logistic curve)."""
    pairs = sum(counts)
    if pairs == 0:
        return 0.0, math.inf
    mean = sum(c * s for c, s in zip(counts, PAIR_SCORES)) / pairs
    variance = sum(c * (s - mean) ** 2 for c, s in zip(counts, PAIR_SCORES)) / pairs
    error = math.sqrt(variance / pairs) if pairs > 1 else math.inf

    def elo(score: float) -> float:
        if score <= 0.0:
            return -math.inf
        if score >= 1.0:
            return math.inf
        return -400.0 * math.log10(1.0 / score - 1.0)

    low, high = elo(mean - 1.96 * error), elo(mean + 1.96 * error)
    return elo(mean), (high - low) / 2.0


def parse_hypotheses(text: str) -> tuple[float, float]:
    """"ELO0,ELO1" with ELO0 < ELO1."""
    try:
        elo0, elo1 = (float(part) for part in text.split(","))
    except ValueError:
        raise ValueError(f"--sprt needs ELO0,ELO1, not {text!r}") from None
    if not elo0 < elo1 or not (math.isfinite(elo0) and math.isfinite(elo1)):
        raise ValueError(f"--sprt needs finite ELO0 < ELO1, not {text!r}")
    return elo0, elo1


class PairCounter:
    """Pentanomial counts of a match whose games 2k and 2k + 1 are the two
    colours of one opening; games may finish in any order."""

    def __init__(self) -> None:
        self.counts = [0, 0, 0, 0, 0]
        self._waiting: dict[int, float] = {}  # Pair -> score of its first game.

    def add(self, game_index: int, score: float) -> bool:
        """Counts a finished game's score (0, 0.5 or 1 for the tested
        player); True when it completed its pair."""
        pair = game_index // 2
        if pair not in self._waiting:
            self._waiting[pair] = score
            return False
        self.counts[pair_class(self._waiting.pop(pair) + score)] += 1
        return True

    @property
    def pairs(self) -> int:
        return sum(self.counts)


class SequentialTest:
    """The running test of a match: pentanomial counts, ratio and decision.
    The decision is taken at the first pair whose ratio crosses a bound;
    games still running then are played out and counted, but change neither
    the decision nor the ratio reported with it."""

    def __init__(self, elo0: float, elo1: float, alpha: float, beta: float) -> None:
        self.elo0, self.elo1, self.alpha, self.beta = elo0, elo1, alpha, beta
        self.lower, self.upper = bounds(alpha, beta)
        self.counter = PairCounter()
        self.ratio = 0.0
        self.decided: Optional[str] = None
        self.decided_at = 0  # Pairs counted when the decision was taken.

    def add(self, game_index: int, score: float) -> None:
        if self.counter.add(game_index, score) and self.decided is None:
            self.ratio = llr(self.counter.counts, self.elo0, self.elo1)
            self.decided = decision(self.ratio, self.alpha, self.beta)
            if self.decided:
                self.decided_at = self.counter.pairs

    def progress(self) -> str:
        return (f"  LLR {self.ratio:+.2f} ({self.lower:.2f}, {self.upper:.2f}) "
                f"pairs {self.counter.pairs}")

    def summary(self) -> str:
        hypotheses = f"H0 {self.elo0:g} Elo, H1 {self.elo1:g} Elo"
        pentanomial = " ".join(str(c) for c in self.counter.counts)
        if self.decided is None:
            verdict = "no decision yet"
        else:
            verdict = (f"{self.decided} accepted after {self.decided_at} pairs "
                       f"({2 * self.decided_at} games)")
        return (f"SPRT ({hypotheses}, alpha {self.alpha:g}, beta {self.beta:g}): {verdict}, "
                f"LLR {self.ratio:+.3f} (bounds {self.lower:.3f}, {self.upper:.3f}), "
                f"pentanomial 0-2 points per pair: {pentanomial}")
