"""The exporter round trip: a PyTorch network with random weights is
written as a weights file, the engine's "blas" backend evaluates positions
from real training records with it (through torvex-evalplanes), and its
values and policies must equal PyTorch's in eval mode."""
from __future__ import annotations

from pathlib import Path
from typing import Optional

import numpy as np
import pytest

torch = pytest.importorskip("torch")

from training.model import NetConfig, TorvexNet, randomize_batch_norm  # noqa: E402
from training.reader import (decode_planes, expand_planes, find_training_files,  # noqa: E402
                             read_records, write_plane_file)
from training.tests.conftest import run_tool  # noqa: E402
from training.weights import load_weights, save_weights  # noqa: E402

VALUE_TOLERANCE = 1e-3
POLICY_TOLERANCE = 1e-4
POSITIONS = 1000


def engine_eval(evalplanes: Path, backend: str, weights: Optional[Path], masks: np.ndarray,
                values: np.ndarray, work: Path) -> tuple[np.ndarray, np.ndarray]:
    """(values N, policies N x 1858) computed by the engine's backend."""
    planes, results = work / "planes.bin", work / "results.bin"
    write_plane_file(planes, masks, values)
    args = [f"--input={planes}", f"--output={results}", f"--backend={backend}", "--batch=200"]
    if weights is not None:
        args.append(f"--weights={weights}")
    if backend == "blas":
        # The comparisons hold to float32 tolerances; on processors with
        # AVX-512 BF16 the backend would otherwise compute in bfloat16.
        args.append("--backend-opts=precision=fp32")
    result = run_tool(evalplanes, *args)
    if "Unknown backend" in result.stderr:
        pytest.skip(f"backend {backend} is not built into torvex-evalplanes")
    assert result.returncode == 0, result.stderr
    out = np.fromfile(results, dtype="<f4").reshape(-1, 1859)
    assert out.shape[0] == masks.shape[0]
    return out[:, 0], out[:, 1:]


def real_positions(directory: Path, count: int) -> tuple[np.ndarray, np.ndarray]:
    records = np.concatenate([read_records(f) for f in find_training_files([directory])])
    assert len(records) >= count, "the teacher fixture made too few positions"
    chosen = np.random.default_rng(0).choice(len(records), count, replace=False)
    return decode_planes(records[np.sort(chosen)])


def torch_eval(model: TorvexNet, masks: np.ndarray, values: np.ndarray
               ) -> tuple[np.ndarray, np.ndarray]:
    model.eval()
    with torch.no_grad():
        logits, value = model(torch.from_numpy(expand_planes(masks, values)))
    return value.numpy(), torch.softmax(logits, dim=1).numpy()


@pytest.mark.parametrize("config", [
    NetConfig(blocks=3, filters=32, policy_channels=16, value_channels=8, value_hidden=64),
    NetConfig(blocks=3, filters=32, se_ratio=4, policy_channels=16, value_channels=8,
              value_hidden=64),
], ids=["classical", "se"])
def test_blas_evaluates_exported_network_as_pytorch(tmp_path: Path, evalplanes: Path,
                                                    teacher_games: Path,
                                                    config: NetConfig) -> None:
    torch.manual_seed(11)
    model = TorvexNet(config)
    randomize_batch_norm(model, torch.Generator().manual_seed(11))
    with torch.no_grad():
        # Default initialisation leaves the value near 0 and the policy
        # nearly uniform; spread them so that the comparison means something.
        model.ip2_val.weight.mul_(12.0)
        model.ip_pol.weight.mul_(20.0)
    weights = tmp_path / "net.pb.gz"
    save_weights(model, weights)
    masks, values = real_positions(teacher_games, POSITIONS)

    expected_value, expected_policy = torch_eval(model, masks, values)
    value, policy = engine_eval(evalplanes, "blas", weights, masks, values, tmp_path)
    # The network must not be degenerate, or agreement would prove little.
    assert expected_value.std() > 0.1 and expected_policy.max(axis=1).mean() > 0.05
    assert np.abs(value - expected_value).max() <= VALUE_TOLERANCE
    assert np.abs(policy - expected_policy).max() <= POLICY_TOLERANCE


def test_blas_evaluates_engine_written_network_as_imported(tmp_path: Path, evalplanes: Path,
                                                           makenet: Path,
                                                           teacher_games: Path) -> None:
    weights = tmp_path / "engine.pb.gz"
    result = run_tool(makenet, f"--out={weights}", "--blocks=2", "--filters=16", "--se=4")
    assert result.returncode == 0, result.stderr
    masks, values = real_positions(teacher_games, 300)
    expected_value, expected_policy = torch_eval(load_weights(weights), masks, values)
    value, policy = engine_eval(evalplanes, "blas", weights, masks, values, tmp_path)
    assert np.abs(value - expected_value).max() <= VALUE_TOLERANCE
    assert np.abs(policy - expected_policy).max() <= POLICY_TOLERANCE


def test_random_backend_through_evalplanes(tmp_path: Path, evalplanes: Path) -> None:
    rng = np.random.default_rng(2)
    masks = rng.integers(0, 2**63, size=(5, 112), dtype=np.uint64)
    values = np.ones((5, 112), dtype=np.float32)
    masks[3] = masks[1]
    value, policy = engine_eval(evalplanes, "random", None, masks, values, tmp_path)
    assert np.all(np.abs(value) <= 1) and np.all((policy >= 0) & (policy < 1))
    # The random backend hashes the planes: equal inputs, equal outputs.
    assert value[3] == value[1] and np.array_equal(policy[3], policy[1])
    assert value[0] != value[1]


def test_evalplanes_refuses_bad_input(tmp_path: Path, evalplanes: Path) -> None:
    short = tmp_path / "short.bin"
    short.write_bytes(b"\0" * 1000)
    result = run_tool(evalplanes, f"--input={short}", f"--output={tmp_path / 'o'}",
                      "--backend=random")
    assert result.returncode == 1 and "not a multiple of 1344" in result.stderr
    result = run_tool(evalplanes, f"--input={tmp_path}", f"--output={tmp_path / 'o'}",
                      "--backend=random")
    assert result.returncode == 1 and "not a readable regular file" in result.stderr
