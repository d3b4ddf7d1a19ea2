"""RUN/progress.png: the Elo of each promoted network relative to the start,
chained from the gate results, and the training losses by generation."""
from __future__ import annotations

import math
from pathlib import Path
from typing import Sequence

from training.run_state import Generation


def elo_chain(history: Sequence[Generation]) -> list[tuple[int, float, float]]:
    """(generation, Elo over the start, 95% half-width) of the start and of
    every promoted network. Each promotion adds its gate's Elo estimate; the
    errors of independent gates add in quadrature."""
    chain = [(0, 0.0, 0.0)]
    elo, variance = 0.0, 0.0
    for generation in history:
        if not generation.promoted:
            continue
        gate = generation.gate
        elo += gate["elo"]
        error = gate["elo_error"]
        variance += error * error if math.isfinite(error) else math.inf
        chain.append((generation.number, elo, math.sqrt(variance)))
    return chain


def plot_progress(path: Path, history: Sequence[Generation]) -> None:
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    figure, (strength, losses) = plt.subplots(1, 2, figsize=(11, 4))
    chain = elo_chain(history)
    errors = [e if math.isfinite(e) else 0.0 for _, _, e in chain]
    strength.errorbar([g for g, _, _ in chain], [e for _, e, _ in chain], yerr=errors,
                      marker="o", capsize=3)
    strength.set_title("Elo of promoted networks over the start (95% interval)")
    strength.set_xlabel("generation")
    strength.grid(alpha=0.3)

    numbers = [g.number for g in history]
    for key, label in (("train_policy_loss", "policy loss (training)"),
                       ("val_policy_loss", "policy loss (validation)"),
                       ("train_value_mse", "value MSE (training)"),
                       ("val_value_mse", "value MSE (validation)")):
        values = [g.train.get(key, math.nan) for g in history]
        if any(math.isfinite(v) for v in values):
            losses.plot(numbers, values, marker="o", label=label)
    losses.set_title("training losses by generation")
    losses.set_xlabel("generation")
    losses.grid(alpha=0.3)
    if numbers:
        losses.legend()
    figure.tight_layout()
    temp = path.with_name(f".{path.name}.tmp.png")
    figure.savefig(temp, dpi=80)
    plt.close(figure)
    temp.replace(path)
