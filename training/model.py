"""The residual network in PyTorch, laid out exactly as the engine evaluates
a weights file.

Input: N x 112 x 8 x 8 planes (square i at row i // 8, column i % 8).
Tower: a 3x3 convolution with batch norm and ReLU, then residual blocks
(conv-BN-ReLU, conv-BN, optional squeeze-excitation, skip add, ReLU).
Policy head: 1x1 convolution, BN, ReLU, fully connected to 1858 logits
(the engine applies the softmax). Value head: 1x1 convolution, BN, ReLU,
fully connected hidden layer with ReLU, one output through tanh.
Convolutions carry no bias: batch norm's shift takes its place, which is
how the weights file stores them.
"""
from __future__ import annotations

from dataclasses import asdict, dataclass
from typing import Any, Optional

import torch
from torch import nn

INPUT_PLANES = 112
POLICY_OUTPUTS = 1858
SQUARES = 64
BN_EPSILON = 1e-5  # The engine's batch-norm epsilon.


@dataclass(frozen=True)
class NetConfig:
    """The shape of a network."""
    blocks: int = 6
    filters: int = 64
    se_ratio: int = 0  # SE hidden units = filters // se_ratio; 0: no SE.
    policy_channels: int = 32
    value_channels: int = 32
    value_hidden: int = 128

    @property
    def se_channels(self) -> int:
        return self.filters // self.se_ratio if self.se_ratio > 0 else 0

    def check(self) -> None:
        for name, value in asdict(self).items():
            if value < 0 or (value == 0 and name not in ("blocks", "se_ratio")):
                raise ValueError(f"{name} must be positive, not {value}")
        if self.se_ratio > 0 and self.se_channels == 0:
            raise ValueError(
                f"se_ratio {self.se_ratio} leaves no SE units for {self.filters} filters")


class ConvBlock(nn.Module):
    """Convolution without bias, then batch norm (and ReLU when asked)."""

    def __init__(self, inputs: int, outputs: int, kernel: int, relu: bool = True) -> None:
        super().__init__()
        self.conv = nn.Conv2d(inputs, outputs, kernel, padding=kernel // 2, bias=False)
        self.bn = nn.BatchNorm2d(outputs, eps=BN_EPSILON)
        self.relu = relu

    def forward(self, x: torch.Tensor) -> torch.Tensor:
        x = self.bn(self.conv(x))
        return torch.relu(x) if self.relu else x


class SEUnit(nn.Module):
    """Squeeze-excitation: global average pool, FC with ReLU, FC to a
    per-channel scale (through a sigmoid) and shift."""

    def __init__(self, channels: int, hidden: int) -> None:
        super().__init__()
        self.channels = channels
        self.fc1 = nn.Linear(channels, hidden)
        self.fc2 = nn.Linear(hidden, 2 * channels)

    def forward(self, x: torch.Tensor) -> torch.Tensor:
        pooled = x.mean(dim=(2, 3))
        g = self.fc2(torch.relu(self.fc1(pooled)))
        scale, shift = g[:, :self.channels], g[:, self.channels:]
        return torch.sigmoid(scale)[:, :, None, None] * x + shift[:, :, None, None]


class ResidualBlock(nn.Module):
    def __init__(self, channels: int, se_channels: int) -> None:
        super().__init__()
        self.conv1 = ConvBlock(channels, channels, 3)
        self.conv2 = ConvBlock(channels, channels, 3, relu=False)
        self.se = SEUnit(channels, se_channels) if se_channels > 0 else None

    def forward(self, x: torch.Tensor) -> torch.Tensor:
        y = self.conv2(self.conv1(x))
        if self.se is not None:
            y = self.se(y)
        return torch.relu(y + x)


class TorvexNet(nn.Module):
    """Returns (policy logits N x 1858, value N in [-1, 1])."""

    def __init__(self, config: NetConfig) -> None:
        super().__init__()
        config.check()
        self.config = config
        self.input = ConvBlock(INPUT_PLANES, config.filters, 3)
        self.residual = nn.ModuleList(
            ResidualBlock(config.filters, config.se_channels) for _ in range(config.blocks))
        self.policy = ConvBlock(config.filters, config.policy_channels, 1)
        self.ip_pol = nn.Linear(config.policy_channels * SQUARES, POLICY_OUTPUTS)
        self.value = ConvBlock(config.filters, config.value_channels, 1)
        self.ip1_val = nn.Linear(config.value_channels * SQUARES, config.value_hidden)
        self.ip2_val = nn.Linear(config.value_hidden, 1)

    def forward(self, planes: torch.Tensor) -> tuple[torch.Tensor, torch.Tensor]:
        x = self.input(planes)
        for block in self.residual:
            x = block(x)
        # Flattening NCHW gives channel * 64 + square, the engine's FC order.
        policy = self.ip_pol(torch.flatten(self.policy(x), 1))
        hidden = torch.relu(self.ip1_val(torch.flatten(self.value(x), 1)))
        value = torch.tanh(self.ip2_val(hidden)).squeeze(1)
        return policy, value


def randomize_batch_norm(model: nn.Module, generator: torch.Generator) -> None:
    """Gives every batch norm random running statistics, scale and shift, so
    that a round-trip test exercises all four per-channel tensors."""
    with torch.no_grad():
        for module in model.modules():
            if isinstance(module, nn.BatchNorm2d):
                n = module.num_features
                module.running_mean.copy_(torch.rand(n, generator=generator) * 0.4 - 0.2)
                module.running_var.copy_(torch.rand(n, generator=generator) + 0.5)
                module.weight.copy_(torch.rand(n, generator=generator) + 0.5)
                module.bias.copy_(torch.rand(n, generator=generator) * 0.4 - 0.2)


def add_shape_arguments(parser: Any) -> None:
    """The options --blocks ... --value-hidden of a network shape, with
    NetConfig's defaults; `shape_of` reads them back."""
    d = NetConfig()
    parser.add_argument("--blocks", type=int, default=d.blocks, help="residual blocks")
    parser.add_argument("--filters", type=int, default=d.filters,
                        help="channels of the residual tower")
    parser.add_argument("--se-ratio", type=int, default=d.se_ratio,
                        help="SE units of filters / ratio outputs; 0 for a classical tower")
    parser.add_argument("--policy-channels", type=int, default=d.policy_channels,
                        help="channels of the policy head's 1x1 convolution")
    parser.add_argument("--value-channels", type=int, default=d.value_channels,
                        help="channels of the value head's 1x1 convolution")
    parser.add_argument("--value-hidden", type=int, default=d.value_hidden,
                        help="units of the value head's hidden layer")


def shape_of(args: Any) -> NetConfig:
    """The NetConfig of parsed `add_shape_arguments` options."""
    return NetConfig(blocks=args.blocks, filters=args.filters, se_ratio=args.se_ratio,
                     policy_channels=args.policy_channels, value_channels=args.value_channels,
                     value_hidden=args.value_hidden)


def main(argv: Optional[list[str]] = None) -> int:
    from training.cli import make_parser

    parser = make_parser("model", "Show a network shape: its layers' sizes and its number of "
                                  "parameters (the weights file stores two bytes for each).")
    add_shape_arguments(parser)
    args = parser.parse_args(argv)
    config = shape_of(args)
    try:
        model = TorvexNet(config)
    except ValueError as error:
        parser.exit(1, f"error: {error}\n")
    # Batch-norm running statistics are stored too; the step counter is not.
    stored = sum(t.numel() for name, t in model.state_dict().items()
                 if not name.endswith("num_batches_tracked"))
    print(config)
    for name, child in model.named_children():
        count = sum(p.numel() for p in child.parameters())
        print(f"  {name:10s} {count:10d} parameters")
    print(f"{stored} stored values, {2 * stored / 1e6:.1f} MB of weights before compression")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
