"""Grows a trained network into a wider and deeper tower that computes the
same policy and value, so a larger tower starts from what a small one has
learned instead of from random weights.

  /usr/bin/python3 -m training.grow --init t6-6x64.pb.gz \\
      --blocks 10 --filters 128 --out grown-10x128.pb.gz

Wider: every old channel keeps its weights, and the weights that carry a
new channel into an old one (or into a head) are zero, so the old channels
and both heads see exactly what they saw before. The weights into the new
channels are PyTorch's usual random initialisation: they start to matter
as soon as training moves the zero weights out of them, which it does at
once, since the new channels carry non-zero activations. SE units grow
with the tower (filters / ratio hidden units) on the same rule.

Deeper: the second convolution of each new residual block has zero
weights and its batch norm a zero shift, and the block's SE shift is zero,
so the block adds nothing to its input and passes it through its final
ReLU unchanged (the input is itself the output of a ReLU). The batch
norm's scale is small rather than zero: the engine folds the scale into
the variance term and refuses a zero one. Training moves the zero weights
at once (their gradient passes through that small scale). New blocks are
spread among the old ones.

Wider heads (--policy-channels, --value-channels): a head's 1x1
convolution gains output channels with random weights, and its fully
connected layer reads them with zero weights, so the head's output stays
the same until training moves those weights. Without the options the
heads keep their channel counts. The file stores weights in 16 bits
between each layer's minimum and maximum, where zero is not exact, so the
grown network read back from its file differs from the old one by about
that rounding; the tool prints the largest difference on random positions.
"""
from __future__ import annotations

import sys
from pathlib import Path
from typing import Optional

import torch
from torch import nn

from training.cli import make_parser
from training.model import INPUT_PLANES, NetConfig, TorvexNet
from training.weights import WeightsError, load_weights, save_weights


def block_positions(old_blocks: int, new_blocks: int) -> list[int]:
    """Where each old block goes in the grown tower: spread evenly, in
    order, the first old block first. The other positions get new
    pass-through blocks."""
    return [i * new_blocks // old_blocks for i in range(old_blocks)]


def _copy_conv(old: nn.Conv2d, new: nn.Conv2d) -> None:
    """Old weights in the top-left corner; zero from new inputs to old
    outputs; new outputs keep their random weights."""
    out_old, in_old = old.weight.shape[:2]
    new.weight[:out_old, :in_old] = old.weight
    new.weight[:out_old, in_old:] = 0


def _copy_linear(old: nn.Linear, new: nn.Linear) -> None:
    """A fully connected layer that reads more inputs (the new ones last)
    with the old weights for the old inputs and zero for the new ones."""
    inputs = old.weight.shape[1]
    new.weight[:, :inputs] = old.weight
    new.weight[:, inputs:] = 0
    new.bias[:] = old.bias


def _copy_bn(old: nn.BatchNorm2d, new: nn.BatchNorm2d) -> None:
    n = old.num_features
    for name in ("weight", "bias", "running_mean", "running_var"):
        getattr(new, name)[:n] = getattr(old, name)


def _copy_se(old, new) -> None:
    """fc1: filters -> hidden, fc2: hidden -> 2 x filters (scales, then
    shifts). Old hidden units ignore new channels; old scales and shifts
    ignore new hidden units."""
    c_old, c_new = old.channels, new.channels
    h_old = old.fc1.weight.shape[0]
    new.fc1.weight[:h_old, :c_old] = old.fc1.weight
    new.fc1.weight[:h_old, c_old:] = 0
    new.fc1.bias[:h_old] = old.fc1.bias
    for half in range(2):  # 0: scales, 1: shifts.
        o, n = half * c_old, half * c_new
        new.fc2.weight[n:n + c_old, :h_old] = old.fc2.weight[o:o + c_old]
        new.fc2.weight[n:n + c_old, h_old:] = 0
        new.fc2.bias[n:n + c_old] = old.fc2.bias[o:o + c_old]


# Batch-norm scale of a new block's last convolution: small, so that the
# block's output stays near zero while training gives its weights values.
PASS_THROUGH_SCALE = 1e-3


def _make_pass_through(block) -> None:
    """A residual block that returns its (non-negative) input unchanged."""
    block.conv2.conv.weight.zero_()
    block.conv2.bn.weight.fill_(PASS_THROUGH_SCALE)
    block.conv2.bn.bias.zero_()
    block.conv2.bn.running_mean.zero_()
    if block.se is not None:
        c = block.se.channels
        block.se.fc2.weight[c:].zero_()
        block.se.fc2.bias[c:].zero_()


def grow(old: TorvexNet, blocks: int, filters: int, seed: int = 1,
         policy_channels: Optional[int] = None,
         value_channels: Optional[int] = None) -> TorvexNet:
    """A network of `blocks` x `filters` (and heads of the given channels,
    by default the old ones) computing what `old` computes."""
    oc = old.config
    policy_channels = policy_channels or oc.policy_channels
    value_channels = value_channels or oc.value_channels
    if blocks < oc.blocks or filters < oc.filters:
        raise ValueError(f"cannot shrink {oc.blocks}x{oc.filters} to {blocks}x{filters}")
    if policy_channels < oc.policy_channels or value_channels < oc.value_channels:
        raise ValueError(f"cannot shrink the heads' {oc.policy_channels} and "
                         f"{oc.value_channels} channels to {policy_channels} and {value_channels}")
    if oc.se_ratio > 0 and filters % oc.se_ratio != 0:
        raise ValueError(f"{filters} filters do not divide by the SE ratio {oc.se_ratio}")
    config = NetConfig(blocks=blocks, filters=filters, se_ratio=oc.se_ratio,
                       policy_channels=policy_channels, value_channels=value_channels,
                       value_hidden=oc.value_hidden)
    torch.manual_seed(seed)
    new = TorvexNet(config)
    with torch.no_grad():
        _copy_conv(old.input.conv, new.input.conv)
        _copy_bn(old.input.bn, new.input.bn)
        sources = dict(zip(block_positions(oc.blocks, blocks), old.residual))
        for i, block in enumerate(new.residual):
            source = sources.get(i)
            if source is None:
                _make_pass_through(block)
                continue
            for name in ("conv1", "conv2"):
                _copy_conv(getattr(source, name).conv, getattr(block, name).conv)
                _copy_bn(getattr(source, name).bn, getattr(block, name).bn)
            if source.se is not None:
                _copy_se(source.se, block.se)
        for head in ("policy", "value"):
            _copy_conv(getattr(old, head).conv, getattr(new, head).conv)
            _copy_bn(getattr(old, head).bn, getattr(new, head).bn)
        # Flattened head features are channel * 64 + square, so the old
        # channels' features come first.
        _copy_linear(old.ip_pol, new.ip_pol)
        _copy_linear(old.ip1_val, new.ip1_val)
        new.ip2_val.load_state_dict(old.ip2_val.state_dict())
    return new


def largest_difference(a: TorvexNet, b: TorvexNet, positions: int = 64,
                       seed: int = 2) -> tuple[float, float]:
    """Largest differences of policy logits and of values of the two
    networks (inference mode) on random 0/1 input planes."""
    generator = torch.Generator().manual_seed(seed)
    planes = (torch.rand(positions, INPUT_PLANES, 8, 8, generator=generator) < 0.1).float()
    a.eval()
    b.eval()
    with torch.no_grad():
        pa, va = a(planes)
        pb, vb = b(planes)
    return (pa - pb).abs().max().item(), (va - vb).abs().max().item()


def main(argv: Optional[list[str]] = None) -> int:
    parser = make_parser("grow", __doc__.split("\n\n")[0])
    parser.add_argument("--init", type=Path, required=True, help="weights file to grow")
    parser.add_argument("--out", type=Path, required=True, help="weights file to write")
    parser.add_argument("--blocks", type=int, required=True,
                        help="residual blocks of the grown tower")
    parser.add_argument("--filters", type=int, required=True,
                        help="channels of the grown tower")
    parser.add_argument("--policy-channels", type=int, default=None,
                        help="channels of the policy head's 1x1 convolution (default: the old ones)")
    parser.add_argument("--value-channels", type=int, default=None,
                        help="channels of the value head's 1x1 convolution (default: the old ones)")
    parser.add_argument("--seed", type=int, default=1,
                        help="seed of the new channels' random weights")
    args = parser.parse_args(argv)
    try:
        old = load_weights(args.init)
        new = grow(old, args.blocks, args.filters, args.seed,
                   args.policy_channels, args.value_channels)
        save_weights(new, args.out)
        written = load_weights(args.out)
    except (OSError, WeightsError, ValueError) as error:
        parser.exit(1, f"error: {error}\n")
    policy, value = largest_difference(old, written)
    print(f"wrote {args.out}: {new.config}")
    print(f"largest difference from {args.init} on random positions, as read back: "
          f"policy logit {policy:.2g}, value {value:.2g}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
