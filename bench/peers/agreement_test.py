"""Tests of the peer benchmark's agreement check, and a smoke test of the
whole check on a tiny network with the peers of build/peers-venv (skipped,
saying so, when the venv, the peers or the engine's tools are absent).

  /usr/bin/python3 -m pytest bench/peers/agreement_test.py
"""
from __future__ import annotations

import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

HERE = Path(__file__).resolve().parent
REPO_ROOT = HERE.parents[1]
sys.path.insert(0, str(HERE))

from agreement import POLICY_OUTPUTS, compare, read_results  # noqa: E402


def outputs(count: int, seed: int = 1) -> tuple[np.ndarray, np.ndarray]:
    rng = np.random.default_rng(seed)
    logits = rng.normal(size=(count, POLICY_OUTPUTS)) * 3
    policy = np.exp(logits) / np.exp(logits).sum(axis=1, keepdims=True)
    return policy.astype(np.float32), np.tanh(rng.normal(size=count)).astype(np.float32)


def changed(base, policy_delta=0.0, value_delta=0.0, at=(3, 17)):
    policy, value = base[0].copy(), base[1].copy()
    policy[at] += policy_delta
    value[at[0]] += value_delta
    return policy, value


REFERENCE = outputs(8)


@pytest.mark.parametrize("candidate, ok, reason", [
    (REFERENCE, True, ""),
    ((REFERENCE[0][:5], REFERENCE[1][:5]), True, ""),  # The first positions only.
    (changed(REFERENCE, policy_delta=9e-5, value_delta=-9e-4), True, ""),
    (changed(REFERENCE, policy_delta=2e-4), False, "policy beyond"),
    (changed(REFERENCE, policy_delta=-2e-4), False, "policy beyond"),
    (changed(REFERENCE, value_delta=2e-3), False, "value beyond"),
    (changed(REFERENCE, policy_delta=np.nan), False, "non-finite"),
    (changed(REFERENCE, value_delta=np.inf), False, "non-finite"),
    ((REFERENCE[0][:, :100], REFERENCE[1]), False, "shape"),
    (outputs(9), False, "9 positions against 8"),
    ((REFERENCE[0][:0], REFERENCE[1][:0]), False, "0 positions"),
    (outputs(8, seed=2), False, "beyond"),
])
def test_compare(candidate, ok, reason):
    result = compare(REFERENCE, candidate)
    assert result.ok == ok, result.text()
    assert reason in result.reason


def test_compare_reports_the_largest_differences():
    result = compare(REFERENCE, changed(REFERENCE, policy_delta=5e-4, value_delta=-0.25))
    assert result.policy_difference == pytest.approx(5e-4, rel=1e-3)
    assert result.value_difference == pytest.approx(0.25, rel=1e-6)


def test_read_results_takes_the_value_first(tmp_path):
    policy, value = outputs(3)
    rows = np.concatenate([value[:, None], policy], axis=1).astype("<f4")
    path = tmp_path / "results"
    rows.tofile(path)
    read_policy, read_value = read_results(str(path))
    np.testing.assert_array_equal(read_value, value)
    np.testing.assert_array_equal(read_policy, policy)
    np.testing.assert_array_equal(read_results(str(path), 2)[1], value[:2])
    rows[:, :-1].tofile(path)  # Not a whole number of positions.
    with pytest.raises(ValueError):
        read_results(str(path))


def write_planes(path: Path, count: int) -> None:
    """Sparse random piece planes with the engine's constant planes set."""
    rng = np.random.default_rng(7)
    bits = rng.random((count, 112, 64)) < 0.08
    masks = np.packbits(bits, axis=2, bitorder="little").view("<u8").reshape(count, 112)
    values = np.ones((count, 112), dtype=np.float32)
    masks[:, 104:109] = 0
    masks[:, 109] = ~np.uint64(0)
    values[:, 109] = 12.0  # Fifty-move plies.
    masks[:, 110] = 0
    masks[:, 111] = ~np.uint64(0)
    rows = np.zeros((count, 112), dtype=[("mask", "<u8"), ("value", "<f4")])
    rows["mask"], rows["value"] = masks, values
    rows.tofile(path)


def test_peers_agree_with_blas_on_a_small_network(tmp_path):
    build = Path(os.environ.get("TORVEX_BUILD_DIR", REPO_ROOT / "build"))
    python = build / "peers-venv" / "bin" / "python"
    tools = [build / "torvex-makenet", build / "torvex-bench-peers"]
    missing = [str(p) for p in [python, *tools] if not p.exists()]
    if missing:
        pytest.skip(f"needs {', '.join(missing)} (bench/peers/setup.sh, a build with benchmarks)")
    probe = subprocess.run([str(python), "-c", "import openvino, onnxruntime"],
                           capture_output=True, text=True)
    if probe.returncode != 0:
        pytest.skip(f"the peers are not installed in {python.parent.parent}: "
                    f"{probe.stderr.strip().splitlines()[-1:]}")
    weights = tmp_path / "small.pb.gz"
    subprocess.run([str(tools[0]), f"--out={weights}", "--blocks=2", "--filters=16", "--se=4",
                    "--policy-channels=8", "--value-channels=4", "--value-hidden=16"],
                   check=True, capture_output=True)
    planes = tmp_path / "positions.planes"
    write_planes(planes, 8)
    result = subprocess.run(
        [str(python), str(HERE / "run.py"), "--check-only", f"--build-dir={build}",
         f"--work-dir={tmp_path}", f"--weights={weights}", f"--planes={planes}",
         "--batches", "1", "4", "--threads", "1", "2", "--check-positions=8"],
        capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stdout + result.stderr
    for label in ("OpenVINO, 1 thread", "ONNX Runtime, 2 threads", "OpenVINO throughput, 2 threads"):
        assert f"agreement {label}:" in result.stdout, result.stdout
    assert "DISAGREES" not in result.stdout
