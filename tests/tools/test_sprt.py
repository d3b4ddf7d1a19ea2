"""The match tool's sequential probability ratio test: its bounds, its
log-likelihood ratio against independent computations, the stopping rule,
the pairing of games, and (when python-chess and the engine are there) a
tiny Torvex-against-Torvex match that reports it."""
from __future__ import annotations

import math
import os
import subprocess
import sys
from pathlib import Path

import pytest

TOOLS = Path(__file__).resolve().parents[2] / "tools"
sys.path.insert(0, str(TOOLS))

import sprt  # noqa: E402

PAIR_SCORES = [0.0, 0.25, 0.5, 0.75, 1.0]


def test_bounds_and_elo_scale() -> None:
    # log(0.05 / 0.95) = -log(19) = -2.944439; log(0.1 / 0.95) = -2.251292,
    # log(0.9 / 0.05) = log(18) = 2.890372.
    assert sprt.bounds(0.05, 0.05) == pytest.approx((-2.944439, 2.944439), abs=1e-6)
    assert sprt.bounds(0.05, 0.1) == pytest.approx((-2.251292, 2.890372), abs=1e-6)
    # 400 Elo: odds of 10 to 1.
    assert sprt.score_of_elo(0) == 0.5
    assert sprt.score_of_elo(400) == pytest.approx(10 / 11)
    assert sprt.score_of_elo(-400) == pytest.approx(1 / 11)
    for bad in ((0, 0.05), (0.05, 1), (-0.1, 0.5)):
        with pytest.raises(ValueError):
            sprt.bounds(*bad)


def _mle_loglikelihood(counts: list[float], mean: float) -> float:
    """Independently of sprt: the largest log-likelihood of the counts over
    five class probabilities with the given mean score, by a general
    constrained optimiser."""
    scipy_optimize = pytest.importorskip("scipy.optimize")
    total = sum(counts)
    f = [c / total for c in counts]

    def negative(p: list[float]) -> float:
        return -sum(c * math.log(max(q, 1e-300)) for c, q in zip(counts, p))

    def mean_gap(p: list[float]) -> float:
        return sum(q * x for q, x in zip(p, PAIR_SCORES)) - mean

    constraints = [{"type": "eq", "fun": lambda p: sum(p) - 1.0},
                   {"type": "eq", "fun": mean_gap}]
    result = scipy_optimize.minimize(negative, f, method="SLSQP", bounds=[(1e-12, 1)] * 5,
                                     constraints=constraints,
                                     options={"ftol": 1e-14, "maxiter": 500})
    assert result.success, result.message
    return -result.fun


# The optimiser may step outside its bounds and say so; it is clipped back.
@pytest.mark.filterwarnings("ignore::RuntimeWarning")
@pytest.mark.parametrize("counts, elo0, elo1", [
    ([50, 300, 900, 400, 80], 0, 10),
    ([80, 400, 900, 300, 50], 0, 10),     # The other player is better: negative.
    ([3, 10, 25, 12, 6], -20, 20),
    ([1, 4, 30, 4, 1], 0, 5),             # Mostly split pairs.
])
def test_llr_equals_a_general_maximum_likelihood_fit(counts: list[int], elo0: float,
                                                     elo1: float) -> None:
    expected = (_mle_loglikelihood(counts, sprt.score_of_elo(elo1)) -
                _mle_loglikelihood(counts, sprt.score_of_elo(elo0)))
    assert sprt.llr(counts, elo0, elo1) == pytest.approx(expected, abs=1e-5)


def test_llr_is_close_to_the_normal_approximation() -> None:
    # For nearby hypotheses the ratio is N (s1 - s0) (2 m - s0 - s1) / (2 v),
    # m and v the mean and variance of the per-game score of a pair.
    counts = [500, 3000, 9000, 3300, 560]  # Mean score 0.506, near both.
    n = sum(counts)
    m = sum(c * x for c, x in zip(counts, PAIR_SCORES)) / n
    v = sum(c * (x - m) ** 2 for c, x in zip(counts, PAIR_SCORES)) / n
    s0, s1 = sprt.score_of_elo(0), sprt.score_of_elo(5)
    approximate = n * (s1 - s0) * (2 * m - s0 - s1) / (2 * v)
    assert abs(approximate) > 1
    assert sprt.llr(counts, 0, 5) == pytest.approx(approximate, rel=0.005)


def test_llr_symmetries_and_empty_classes() -> None:
    counts = [7, 20, 41, 25, 9]
    # The other side's view: classes reversed, hypotheses negated and swapped.
    assert sprt.llr(counts[::-1], -10, 0) == pytest.approx(-sprt.llr(counts, 0, 10), abs=1e-9)
    assert sprt.llr([0, 0, 0, 0, 0], 0, 10) == 0.0
    # Only won pairs: finite, and clearly for the stronger hypothesis.
    assert 0 < sprt.llr([0, 0, 0, 0, 20], 0, 10) < math.inf
    assert sprt.llr([20, 0, 0, 0, 0], 0, 10) < 0
    with pytest.raises(ValueError):
        sprt.llr([1, 2, 3], 0, 10)


@pytest.mark.parametrize("pair_points, expected", [(1.5, "H1"), (1.0, "H0")])
def test_the_test_stops_at_the_first_crossing(pair_points: float, expected: str) -> None:
    """Pairs of one kind (a win and a draw each, or all even) with some
    variety mixed in; the decision comes at the pair whose ratio first
    crosses a bound, and not one pair earlier."""
    counter = sprt.PairCounter()
    ratios = []
    for pair in range(5000):
        points = pair_points if pair % 3 else [0.5, 1.0, 1.5][pair % 2 + (pair % 9 == 0)]
        counter.add(2 * pair, points / 2)
        counter.add(2 * pair + 1, points / 2)
        ratios.append(sprt.llr(counter.counts, 0, 10))
        if sprt.decision(ratios[-1], 0.05, 0.05):
            break
    lower, upper = sprt.bounds(0.05, 0.05)
    assert sprt.decision(ratios[-1], 0.05, 0.05) == expected
    assert all(lower < r < upper for r in ratios[:-1])
    assert len(ratios) > 5


def test_a_match_keeps_the_decision_of_its_first_crossing() -> None:
    test = sprt.SequentialTest(0, 10, 0.05, 0.05)
    assert test.progress() == "  LLR +0.00 (-2.94, 2.94) pairs 0"
    game = 0
    while test.decided is None:  # Torvex wins with white and draws with black.
        test.add(game + 1, 0.5)
        test.add(game, 1.0)
        game += 2
        assert game < 2000
    pairs, ratio = test.decided_at, test.ratio
    assert test.decided == "H1" and pairs == game // 2 and ratio >= 2.944439
    assert sprt.llr([0, 0, 0, pairs - 1, 0], 0, 10) < 2.944439  # Not one pair earlier.
    # Games that were running at the decision: counted, decision unchanged.
    for extra in range(game, game + 20):
        test.add(extra, 0.0)
    assert test.decided == "H1" and test.ratio == ratio and test.counter.pairs == pairs + 10
    assert test.summary().startswith(
        f"SPRT (H0 0 Elo, H1 10 Elo, alpha 0.05, beta 0.05): H1 accepted after {pairs} pairs "
        f"({2 * pairs} games), LLR {ratio:+.3f} (bounds -2.944, 2.944), pentanomial 0-2 "
        f"points per pair: 10 0 0 {pairs} 0")


def test_pairs_complete_in_any_order() -> None:
    counter = sprt.PairCounter()
    assert not counter.add(3, 1.0)
    assert not counter.add(0, 0.5)
    assert counter.add(2, 0.0)          # Pair 1: 0 + 1 points.
    assert counter.counts == [0, 0, 1, 0, 0]
    assert counter.add(1, 1.0)          # Pair 0: 0.5 + 1 points.
    assert counter.counts == [0, 0, 1, 1, 0] and counter.pairs == 2
    with pytest.raises(ValueError):
        sprt.pair_class(0.3)


@pytest.mark.parametrize("text", ["10", "10,0", "a,b", "0,inf", "0,5,10"])
def test_bad_hypotheses_are_refused(text: str) -> None:
    with pytest.raises(ValueError, match="--sprt"):
        sprt.parse_hypotheses(text)


def test_tiny_torvex_against_torvex_match(tmp_path: Path, chess_python: str,
                                          tiny_engine: tuple[Path, Path]) -> None:
    python, (torvex, net) = chess_python, tiny_engine
    result = subprocess.run(
        [python, str(TOOLS / "match.py"), "--torvex", str(torvex), f"--torvex-arg=--weights={net}",
         "--torvex-option", "Threads=1", "--opponent-torvex", "--sprt=-50,50",
         "--games", "2", "--concurrency", "2", "--base", "0.5", "--inc", "0.02",
         "--pgn", str(tmp_path / "games.pgn")],
        capture_output=True, text=True, timeout=240)
    assert result.returncode == 0, result.stdout + result.stderr
    games = [line for line in result.stdout.splitlines() if line.startswith("game ")]
    assert len(games) == 2
    assert "LLR +0.00" in games[0] and "pairs 0" in games[0]
    assert "pairs 1" in games[1]
    assert "SPRT (H0 -50 Elo, H1 50 Elo, alpha 0.05, beta 0.05)" in result.stdout
    assert "Torvex (opponent)" in (tmp_path / "games.pgn").read_text()


def test_ctrl_c_keeps_the_games_played(tmp_path: Path, chess_python: str,
                                       tiny_engine: tuple[Path, Path]) -> None:
    """Ctrl-C used to wait for every scheduled game; now the games in hand
    end, and the summary and the PGN hold what was played."""
    import signal
    import time
    python, (torvex, net) = chess_python, tiny_engine
    pgn = tmp_path / "games.pgn"
    out, err = tmp_path / "stdout.txt", tmp_path / "stderr.txt"
    # Its own process group, as a terminal's Ctrl-C would find it; only the
    # match tool gets the signal here, so the games in hand end normally. The
    # output goes to files: a line read from a pipe's buffered reader would be
    # missing from what communicate() returns later.
    with open(out, "w") as stdout, open(err, "w") as stderr:
        match = subprocess.Popen(
            [python, "-u", str(TOOLS / "match.py"), "--torvex", str(torvex),
             f"--torvex-arg=--weights={net}", "--torvex-option", "Threads=1",
             "--opponent-torvex", "--games", "400", "--concurrency", "2",
             "--base", "0.3", "--inc", "0.01", "--pgn", str(pgn)],
            stdout=stdout, stderr=stderr, start_new_session=True)
    try:
        deadline = time.monotonic() + 120
        while not out.read_text().startswith("game ") and match.poll() is None \
                and time.monotonic() < deadline:
            time.sleep(0.05)
        assert out.read_text().startswith("game "), out.read_text() + err.read_text()
        match.send_signal(signal.SIGINT)
        started = time.monotonic()
        match.wait(timeout=120)
    finally:
        if match.poll() is None:
            os.killpg(match.pid, signal.SIGKILL)
    rest, errors = out.read_text(), err.read_text()
    assert match.returncode == 130, rest + errors
    assert time.monotonic() - started < 100
    assert "interrupted: finishing the games in hand" in rest
    played = sum(line.startswith("game ") for line in rest.splitlines())
    assert played < 400
    assert f"{played} games at 0.3s+0.01s" in rest
    assert pgn.read_text().count("[Event ") == played
