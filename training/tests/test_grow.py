"""Growing a network: the grown tower computes what the old one did, its
new weights can learn, and the tool refuses to shrink."""
from __future__ import annotations

import numpy as np
import pytest

torch = pytest.importorskip("torch")

from training.grow import block_positions, grow, largest_difference, main  # noqa: E402
from training.model import NetConfig, TorvexNet, randomize_batch_norm  # noqa: E402
from training.tests.test_roundtrip import engine_eval, real_positions, torch_eval  # noqa: E402
from training.weights import load_weights, save_weights  # noqa: E402


def _trained_looking(config: NetConfig, seed: int = 3) -> TorvexNet:
    """Random weights and random batch-norm statistics, scales and shifts,
    so that no copied tensor can be left at its default unnoticed."""
    torch.manual_seed(seed)
    model = TorvexNet(config)
    randomize_batch_norm(model, torch.Generator().manual_seed(seed))
    return model


@pytest.mark.parametrize("old, blocks, filters, heads", [
    (NetConfig(blocks=2, filters=8, se_ratio=4, policy_channels=4, value_channels=2,
               value_hidden=8), 3, 16, None),     # Wider and deeper, SE grows with it.
    (NetConfig(blocks=2, filters=8, se_ratio=0, policy_channels=4, value_channels=2,
               value_hidden=8), 2, 12, None),     # Wider only, classical tower.
    (NetConfig(blocks=2, filters=8, se_ratio=2, policy_channels=4, value_channels=2,
               value_hidden=8), 5, 8, None),      # Deeper only.
    (NetConfig(blocks=0, filters=8, se_ratio=4, policy_channels=4, value_channels=2,
               value_hidden=8), 2, 8, None),      # From no residual block at all.
    (NetConfig(blocks=2, filters=8, se_ratio=4, policy_channels=4, value_channels=2,
               value_hidden=8), 2, 8, (8, 2)),    # Wider policy head only.
    (NetConfig(blocks=2, filters=8, se_ratio=4, policy_channels=4, value_channels=2,
               value_hidden=8), 3, 16, (6, 5)),   # Tower and both heads.
])
def test_grown_network_computes_the_same(old, blocks, filters, heads) -> None:
    small = _trained_looking(old)
    big = grow(small, blocks, filters, 1, *(heads or (None, None)))
    assert (big.config.blocks, big.config.filters) == (blocks, filters)
    assert (big.config.policy_channels, big.config.value_channels) == (
        heads or (old.policy_channels, old.value_channels))
    assert big.config.se_ratio == old.se_ratio
    policy, value = largest_difference(small, big)
    assert policy < 1e-5 and value < 1e-6


def test_new_weights_receive_gradients() -> None:
    small = _trained_looking(NetConfig(blocks=1, filters=8, se_ratio=4, policy_channels=4,
                                       value_channels=2, value_hidden=8))
    big = grow(small, 2, 16, 1, 8, 4)
    big.train()
    planes = (torch.rand(16, 112, 8, 8) < 0.1).float()
    policy, value = big(planes)
    (policy.square().mean() + value.square().mean()).backward()
    new_block = [b for i, b in enumerate(big.residual) if i not in block_positions(1, 2)][0]
    # The pass-through block's zero weights and the zero weights from new
    # channels into old ones must move on the first step, or growing
    # would leave the new capacity unused.
    assert new_block.conv2.conv.weight.grad.abs().max() > 0
    assert big.residual[0].conv1.conv.weight.grad[:8, 8:].abs().max() > 0
    assert big.policy.conv.weight.grad[:, 8:].abs().max() > 0
    # So must the zero weights that read the heads' new channels.
    assert big.ip_pol.weight.grad[:, 4 * 64:].abs().max() > 0
    assert big.ip1_val.weight.grad[:, 2 * 64:].abs().max() > 0


@pytest.mark.parametrize("blocks, filters, heads, message", [
    (1, 8, (None, None), "cannot shrink"),
    (2, 4, (None, None), "cannot shrink"),
    (2, 10, (None, None), "SE ratio"),
    (2, 8, (16, None), "cannot shrink the heads"),
    (2, 8, (None, 16), "cannot shrink the heads"),
])
def test_refuses_shapes_it_cannot_grow_to(blocks, filters, heads, message) -> None:
    small = TorvexNet(NetConfig(blocks=2, filters=8, se_ratio=4))  # Heads of 32 channels.
    with pytest.raises(ValueError, match=message):
        grow(small, blocks, filters, 1, *heads)


def test_block_positions_spread_old_blocks() -> None:
    assert block_positions(6, 10) == [0, 1, 3, 5, 6, 8]
    assert block_positions(3, 3) == [0, 1, 2]


def test_command_writes_a_grown_file(tmp_path, capsys) -> None:
    small = _trained_looking(NetConfig(blocks=1, filters=8, se_ratio=4, policy_channels=4,
                                       value_channels=2, value_hidden=8))
    save_weights(small, tmp_path / "small.pb.gz")
    assert main(["--init", str(tmp_path / "small.pb.gz"), "--out", str(tmp_path / "big.pb.gz"),
                 "--blocks", "3", "--filters", "16", "--policy-channels", "8"]) == 0
    big = load_weights(tmp_path / "big.pb.gz")
    assert (big.config.blocks, big.config.filters, big.config.policy_channels,
            big.config.value_channels) == (3, 16, 8, 2)
    # Read back, the file differs from the small network only by the
    # 16-bit rounding of each layer.
    policy, value = largest_difference(load_weights(tmp_path / "small.pb.gz"), big)
    assert policy < 0.05 and value < 0.01
    assert "largest difference" in capsys.readouterr().out
    with pytest.raises(SystemExit):
        main(["--init", str(tmp_path / "missing.pb.gz"), "--out", str(tmp_path / "x.pb.gz"),
              "--blocks", "3", "--filters", "16"])
    assert "error:" in capsys.readouterr().err


def test_engine_plays_the_grown_file_as_the_small_network(tmp_path, evalplanes,
                                                          teacher_games) -> None:
    small = _trained_looking(NetConfig(blocks=2, filters=16, se_ratio=4, policy_channels=8,
                                       value_channels=4, value_hidden=32))
    with torch.no_grad():
        # Spread value and policy so that agreement means something.
        small.ip2_val.weight.mul_(30.0)
        small.ip_pol.weight.mul_(40.0)
    save_weights(small, tmp_path / "small.pb.gz")
    small = load_weights(tmp_path / "small.pb.gz")
    save_weights(grow(small, 4, 32), tmp_path / "big.pb.gz")
    masks, values = real_positions(teacher_games, 300)
    expected_value, expected_policy = torch_eval(small, masks, values)
    assert expected_value.std() > 0.1 and expected_policy.max(axis=1).mean() > 0.05
    value, policy = engine_eval(evalplanes, "blas", tmp_path / "big.pb.gz", masks, values,
                                tmp_path)
    assert np.abs(value - expected_value).max() <= 1e-3
    assert np.abs(policy - expected_policy).max() <= 1e-4
