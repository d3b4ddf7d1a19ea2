"""Exports a Torvex weights file to ONNX for the peer benchmark, through the
training code's importer (training/weights.py) and PyTorch model
(training/model.py), and writes a JSON description of its shape and its
conv-equivalent operation count.

The exported graph computes what the engine's backends return: the value
(tanh output, one per position) and the policy as softmax probabilities over
all 1858 outputs. Its batch dimension is dynamic. Run with Debian's
interpreter, from the repository root:

  /usr/bin/python3 bench/peers/export_onnx.py WEIGHTS OUT.onnx OUT.json
"""
from __future__ import annotations

import argparse
import json
import sys
from dataclasses import asdict
from pathlib import Path

REPO_ROOT = Path(__file__).resolve().parent.parent.parent
sys.path.insert(0, str(REPO_ROOT))

import torch  # noqa: E402
from torch import nn  # noqa: E402

from training.model import INPUT_PLANES, POLICY_OUTPUTS, SQUARES, NetConfig, TorvexNet  # noqa: E402
from training.weights import load_weights  # noqa: E402


class Evaluator(nn.Module):
    """(planes) -> (policy probabilities N x 1858, value N)."""

    def __init__(self, net: TorvexNet) -> None:
        super().__init__()
        self.net = net

    def forward(self, planes: torch.Tensor) -> tuple[torch.Tensor, torch.Tensor]:
        logits, value = self.net(planes)
        return torch.softmax(logits, dim=1), value


def operations_per_position(config: NetConfig) -> int:
    """Floating-point operations of one position counted as direct
    convolution and plain products (2 per multiply-add, whatever algorithm
    an evaluator uses), so that GFLOPS compare across evaluators: every
    convolution, the SE units' two layers and the heads' fully connected
    layers."""
    c = config.filters
    conv = 2 * SQUARES * 9 * (INPUT_PLANES * c + 2 * config.blocks * c * c)
    se = 2 * config.blocks * (c * config.se_channels + config.se_channels * 2 * c)
    heads = 2 * SQUARES * c * (config.policy_channels + config.value_channels)
    fully_connected = 2 * (config.policy_channels * SQUARES * POLICY_OUTPUTS
                           + config.value_channels * SQUARES * config.value_hidden
                           + config.value_hidden)
    return conv + se + heads + fully_connected


def export(weights: Path, onnx_path: Path, json_path: Path) -> dict:
    net = load_weights(weights)
    net.eval()
    model = Evaluator(net).eval()
    example = torch.zeros(2, INPUT_PLANES, 8, 8)
    temp = onnx_path.with_name(onnx_path.name + ".part")
    with torch.no_grad():
        torch.onnx.export(model, example, str(temp), input_names=["planes"],
                          output_names=["policy", "value"], opset_version=13,
                          dynamic_axes={"planes": {0: "batch"}, "policy": {0: "batch"},
                                        "value": {0: "batch"}})
    temp.replace(onnx_path)
    description = {"weights": str(weights), "config": asdict(net.config),
                   "operations_per_position": operations_per_position(net.config)}
    json_path.write_text(json.dumps(description, indent=1) + "\n")
    return description


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("weights", type=Path)
    parser.add_argument("onnx", type=Path)
    parser.add_argument("json", type=Path)
    args = parser.parse_args(argv)
    torch.set_num_threads(4)
    description = export(args.weights, args.onnx, args.json)
    print(f"exported {args.weights} to {args.onnx}: {description['config']}")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
