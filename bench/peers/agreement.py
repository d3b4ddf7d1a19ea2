"""The agreement check of the peer benchmark: an evaluator's outputs count
only when they match Torvex's on the same positions.

Outputs are (policy N x 1858 probabilities, value N). The tolerances are
absolute, on each policy probability and each value; a NaN or an infinite
output never agrees.
"""
from __future__ import annotations

from dataclasses import dataclass

import numpy as np

POLICY_OUTPUTS = 1858
POLICY_TOLERANCE = 1e-4
VALUE_TOLERANCE = 1e-3


@dataclass(frozen=True)
class Agreement:
    policy_difference: float  # Largest absolute difference of a probability.
    value_difference: float   # Largest absolute difference of a value.
    ok: bool
    reason: str = ""

    def text(self) -> str:
        figures = (f"policy differs by up to {self.policy_difference:.2e}, "
                   f"value by up to {self.value_difference:.2e}")
        return f"{figures}: {self.reason}" if self.reason else figures


def _largest_difference(a: np.ndarray, b: np.ndarray) -> float:
    difference = np.abs(a.astype(np.float64) - b.astype(np.float64))
    # np.max of an array holding NaN is NaN; keep it visible in the figure.
    return float(np.max(difference)) if difference.size else 0.0


def compare(reference: tuple[np.ndarray, np.ndarray], candidate: tuple[np.ndarray, np.ndarray],
            policy_tolerance: float = POLICY_TOLERANCE,
            value_tolerance: float = VALUE_TOLERANCE) -> Agreement:
    """Compares the candidate's (policy, value) with the reference's over the
    candidate's positions, which are the reference's first ones."""
    ref_policy, ref_value = reference
    policy, value = candidate
    count = len(value)
    if policy.shape != (count, POLICY_OUTPUTS):
        return Agreement(float("inf"), float("inf"), False,
                         f"policy has shape {policy.shape}, expected ({count}, {POLICY_OUTPUTS})")
    if count == 0 or count > len(ref_value):
        return Agreement(float("inf"), float("inf"), False,
                         f"{count} positions against {len(ref_value)} of the reference")
    policy_difference = _largest_difference(ref_policy[:count], policy)
    value_difference = _largest_difference(ref_value[:count], value)
    if not (np.all(np.isfinite(policy)) and np.all(np.isfinite(value))):
        return Agreement(policy_difference, value_difference, False, "non-finite outputs")
    if policy_difference > policy_tolerance:
        return Agreement(policy_difference, value_difference, False,
                         f"policy beyond {policy_tolerance:g}")
    if value_difference > value_tolerance:
        return Agreement(policy_difference, value_difference, False,
                         f"value beyond {value_tolerance:g}")
    return Agreement(policy_difference, value_difference, True)


def read_results(path: str, count: int | None = None) -> tuple[np.ndarray, np.ndarray]:
    """Reads torvex-evalplanes' result layout (per position the value, then
    1858 policy outputs, float32) as (policy, value)."""
    rows = np.fromfile(path, dtype="<f4")
    if rows.size % (1 + POLICY_OUTPUTS):
        raise ValueError(f"{path}: {rows.size} values are not whole positions")
    rows = rows.reshape(-1, 1 + POLICY_OUTPUTS)
    if count is not None:
        rows = rows[:count]
    return rows[:, 1:].copy(), rows[:, 0].copy()
