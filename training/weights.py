"""Export of a TorvexNet to the engine's weights file (a gzip-compressed
serialized Net with LINEAR16 tensors) and import of a weights file into a
TorvexNet, so that training can start from an existing network.

Batch norm is stored unfolded, as the engine's loader expects: bn_means is
the running mean, bn_stddivs the running variance, bn_gammas the scale and
bn_betas the shift; the loader folds them itself with epsilon 1e-5.
"""
from __future__ import annotations

import argparse
import gzip
import os
import stat
import zlib
from pathlib import Path
from typing import Any, Optional

import numpy as np
import torch

from training.cli import make_parser
from training.model import ConvBlock, NetConfig, TorvexNet
from training.schema import net_pb2

WEIGHTS_MAGIC = 0x1C0
# The engine version whose loader reads these files (0.20.2).
MIN_VERSION = (0, 20, 2)
# The engine's batch-norm epsilon, as a float32.
BN_EPS = np.float32(1e-5)
# Largest inflated weights file read. A 20x256 SE tower takes about 50 MB;
# the bound keeps a small gzip bomb from filling memory before the size of
# what it holds is known.
MAX_INFLATED_BYTES = 1 << 30
INFLATE_CHUNK = 1 << 20


class WeightsError(ValueError):
    """A weights file that cannot be imported."""


def encode_layer(values: np.ndarray, layer: Any) -> None:
    """Fills a Weights.Layer with the LINEAR16 steps of `values`."""
    flat = np.ascontiguousarray(values, dtype=np.float32).ravel()
    if flat.size == 0:
        return
    if not np.all(np.isfinite(flat)):
        raise WeightsError("cannot export a tensor with non-finite values")
    low = np.float32(flat.min())
    high = np.float32(flat.max())
    span = np.float64(high) - np.float64(low)
    if span > 0:
        steps = np.rint((flat.astype(np.float64) - low) / span * 65535.0)
    else:
        steps = np.zeros(flat.size)
    layer.min_val = float(low)
    layer.max_val = float(high)
    layer.params = np.clip(steps, 0, 65535).astype("<u2").tobytes()


def decode_layer(layer: Any) -> np.ndarray:
    """The engine's decoding, in single precision and the same order of
    operations: (q / 65535) * (max - min) + min."""
    count = len(layer.params) // 2
    q = np.frombuffer(layer.params[:2 * count], dtype="<u2").astype(np.float32)
    low = np.float32(layer.min_val)
    span = np.float32(np.float32(layer.max_val) - low)
    return (q / np.float32(65535.0)) * span + low


def _tensor(t: torch.Tensor) -> np.ndarray:
    return t.detach().cpu().numpy().astype(np.float32)


def _export_conv_block(block: ConvBlock, message: Any) -> None:
    encode_layer(_tensor(block.conv.weight), message.weights)
    encode_layer(_tensor(block.bn.running_mean), message.bn_means)
    encode_layer(_tensor(block.bn.running_var), message.bn_stddivs)
    encode_layer(_tensor(block.bn.weight), message.bn_gammas)
    encode_layer(_tensor(block.bn.bias), message.bn_betas)


def model_to_net(model: TorvexNet, training: Optional[dict[str, float]] = None) -> Any:
    """The Net message of a model. `training` may give training_steps,
    learning_rate, mse_loss, policy_loss and accuracy."""
    pb = net_pb2()
    net = pb.Net()
    net.magic = WEIGHTS_MAGIC
    net.license = "Trained with Torvex's training pipeline."
    net.min_version.major, net.min_version.minor, net.min_version.patch = MIN_VERSION
    net.format.weights_encoding = pb.Format.LINEAR16
    nf = net.format.network_format
    nf.input = pb.NetworkFormat.INPUT_CLASSICAL_112_PLANE
    nf.output = pb.NetworkFormat.OUTPUT_CLASSICAL
    nf.network = (pb.NetworkFormat.NETWORK_SE if model.config.se_ratio > 0
                  else pb.NetworkFormat.NETWORK_CLASSICAL)
    if training:
        params = net.training_params
        for key in ("training_steps", "learning_rate", "mse_loss", "policy_loss", "accuracy"):
            if key in training:
                setattr(params, key, type(getattr(params, key))(training[key]))
    net.training_params.torvex_params = repr(model.config)

    w = net.weights
    _export_conv_block(model.input, w.input)
    for block in model.residual:
        r = w.residual.add()
        _export_conv_block(block.conv1, r.conv1)
        _export_conv_block(block.conv2, r.conv2)
        if block.se is not None:
            encode_layer(_tensor(block.se.fc1.weight), r.se.w1)
            encode_layer(_tensor(block.se.fc1.bias), r.se.b1)
            encode_layer(_tensor(block.se.fc2.weight), r.se.w2)
            encode_layer(_tensor(block.se.fc2.bias), r.se.b2)
    _export_conv_block(model.policy, w.policy)
    encode_layer(_tensor(model.ip_pol.weight), w.ip_pol_w)
    encode_layer(_tensor(model.ip_pol.bias), w.ip_pol_b)
    _export_conv_block(model.value, w.value)
    encode_layer(_tensor(model.ip1_val.weight), w.ip1_val_w)
    encode_layer(_tensor(model.ip1_val.bias), w.ip1_val_b)
    encode_layer(_tensor(model.ip2_val.weight), w.ip2_val_w)
    encode_layer(_tensor(model.ip2_val.bias), w.ip2_val_b)
    return net


def save_weights(model: TorvexNet, path: Path,
                 training: Optional[dict[str, float]] = None) -> None:
    """Writes the model as a gzip-compressed weights file, atomically (a
    stopped run never leaves a half-written network under `path`)."""
    data = model_to_net(model, training).SerializeToString()
    path = Path(path)
    temp = path.with_name(path.name + ".part")
    with gzip.open(temp, "wb") as out:
        out.write(data)
    temp.replace(path)


def _inflate(data: bytes, path: Path) -> bytes:
    """Inflates a gzip file (members one after another, as gzip writes
    them) a chunk at a time, refusing one that holds more than
    MAX_INFLATED_BYTES before inflating the rest."""
    limit = MAX_INFLATED_BYTES
    parts: list[bytes] = []
    size = 0
    rest = data
    try:
        while rest:
            inflater = zlib.decompressobj(wbits=16 + zlib.MAX_WBITS)
            pending = rest
            while not inflater.eof:
                chunk = inflater.decompress(pending, INFLATE_CHUNK)
                pending = inflater.unconsumed_tail
                if not chunk and not pending:
                    break
                size += len(chunk)
                if size > limit:
                    raise WeightsError(
                        f"{path}: Invalid weight file: inflates to more than {limit} bytes.")
                parts.append(chunk)
            if not inflater.eof:
                raise WeightsError(f"{path}: corrupt gzip stream (truncated)")
            rest = inflater.unused_data
    except zlib.error as error:
        raise WeightsError(f"{path}: corrupt gzip stream ({error})") from error
    return b"".join(parts)


def read_net(path: Path) -> Any:
    """Parses and checks a weights file (gzip or raw) as the engine does."""
    path = Path(path)
    try:
        # Checked before opening so that a named pipe never blocks the loader.
        if not stat.S_ISREG(os.stat(path).st_mode):
            raise WeightsError(f"Cannot read weights from {path}: not a regular file")
        raw = path.read_bytes()
    except OSError as error:
        raise WeightsError(f"Cannot read weights from {path}: {error.strerror}") from error
    if raw[:2] == b"\x1f\x8b":
        raw = _inflate(raw, path)
    if len(raw) < 2:
        raise WeightsError(f"{path}: Invalid weight file: too small.")
    if raw[:2] in (b"1\n", b"2\n"):
        raise WeightsError(f"{path}: text-format weights files are not supported.")
    pb = net_pb2()
    net = pb.Net()
    try:
        net.ParseFromString(raw)
    except Exception as error:  # protobuf's DecodeError has no stable import path
        raise WeightsError(f"{path}: Invalid weight file: parse error.") from error
    if net.magic != WEIGHTS_MAGIC:
        raise WeightsError(f"{path}: Invalid weight file: bad header.")
    if net.format.weights_encoding != pb.Format.LINEAR16:
        raise WeightsError(f"{path}: Invalid weight file: unsupported encoding.")
    return net


def _load_conv_block(message: Any, block: ConvBlock, name: str) -> None:
    weights = decode_layer(message.weights)
    biases = decode_layer(message.biases)
    means = decode_layer(message.bn_means)
    variances = decode_layer(message.bn_stddivs)
    gammas = decode_layer(message.bn_gammas)
    betas = decode_layer(message.bn_betas)
    channels = block.conv.out_channels
    shape = tuple(block.conv.weight.shape)
    if weights.size != int(np.prod(shape)):
        raise WeightsError(f"{name}.weights has {weights.size} values, expected {np.prod(shape)}")
    if means.size == 0 and variances.size == 0:
        means, variances = np.zeros(channels, np.float32), np.ones(channels, np.float32) - BN_EPS
    if gammas.size == 0 and betas.size == 0:
        gammas, betas = np.ones(channels, np.float32), np.zeros(channels, np.float32)
    for field, values in (("bn_means", means), ("bn_stddivs", variances),
                          ("bn_gammas", gammas), ("bn_betas", betas)):
        if values.size != channels:
            raise WeightsError(f"{name}.{field} has {values.size} values, expected {channels}")
    if biases.size not in (0, channels):
        raise WeightsError(f"{name}.biases has {biases.size} values, expected {channels}")
    if biases.size:
        # BN(conv + b) with mean m equals BN(conv) with mean m - b.
        means = means - biases
    # As in the engine: a variance that leaves less than eps / 2 under the
    # square root is not a variance (-1e-5 would make the sum just positive
    # and the scale enormous).
    if not np.all(variances + BN_EPS >= BN_EPS / 2):
        raise WeightsError(f"{name}.bn_stddivs leaves no positive variance")
    with torch.no_grad():
        block.conv.weight.copy_(torch.from_numpy(weights.reshape(shape)))
        block.bn.running_mean.copy_(torch.from_numpy(means))
        block.bn.running_var.copy_(torch.from_numpy(variances))
        block.bn.weight.copy_(torch.from_numpy(gammas))
        block.bn.bias.copy_(torch.from_numpy(betas))



def _load_linear(weight_layer: Any, bias_layer: Any, linear: torch.nn.Linear, name: str) -> None:
    weight = decode_layer(weight_layer)
    bias = decode_layer(bias_layer)
    if weight.size != linear.weight.numel() or bias.size != linear.bias.numel():
        raise WeightsError(
            f"{name} has {weight.size}/{bias.size} values, expected "
            f"{linear.weight.numel()}/{linear.bias.numel()}")
    with torch.no_grad():
        linear.weight.copy_(torch.from_numpy(weight.reshape(linear.weight.shape)))
        linear.bias.copy_(torch.from_numpy(bias))


def config_of_net(net: Any) -> NetConfig:
    """The network shape a weights file implies."""
    w = net.weights
    count = lambda layer: len(layer.params) // 2  # noqa: E731
    filters = count(w.input.bn_betas) or count(w.input.bn_means) or count(w.input.biases)
    if filters == 0:
        raise WeightsError("the input convolution has no output channels")
    se = {r.HasField("se") for r in w.residual}
    if len(se) > 1:
        raise WeightsError("the tower mixes blocks with and without SE units")
    se_ratio = 0
    if se == {True}:
        hidden = count(w.residual[0].se.b1)
        if hidden == 0 or filters % hidden != 0:
            raise WeightsError(f"SE units with {hidden} outputs do not divide {filters} filters")
        se_ratio = filters // hidden
    policy = count(w.policy.bn_betas) or count(w.policy.bn_means) or count(w.policy.biases)
    value = count(w.value.bn_betas) or count(w.value.bn_means) or count(w.value.biases)
    return NetConfig(blocks=len(w.residual), filters=filters, se_ratio=se_ratio,
                     policy_channels=policy, value_channels=value,
                     value_hidden=count(w.ip1_val_b))


def net_into_model(net: Any, model: TorvexNet) -> None:
    """Copies every tensor of `net` into a model of the matching shape."""
    w = net.weights
    if len(w.residual) != len(model.residual):
        raise WeightsError(f"{len(w.residual)} residual blocks, model has {len(model.residual)}")
    _load_conv_block(w.input, model.input, "input")
    for i, (r, block) in enumerate(zip(w.residual, model.residual)):
        _load_conv_block(r.conv1, block.conv1, f"residual[{i}].conv1")
        _load_conv_block(r.conv2, block.conv2, f"residual[{i}].conv2")
        if (block.se is not None) != r.HasField("se"):
            raise WeightsError(f"residual[{i}]: SE unit does not match the model")
        if block.se is not None:
            _load_linear(r.se.w1, r.se.b1, block.se.fc1, f"residual[{i}].se.w1/b1")
            _load_linear(r.se.w2, r.se.b2, block.se.fc2, f"residual[{i}].se.w2/b2")
    _load_conv_block(w.policy, model.policy, "policy")
    _load_linear(w.ip_pol_w, w.ip_pol_b, model.ip_pol, "ip_pol")
    _load_conv_block(w.value, model.value, "value")
    _load_linear(w.ip1_val_w, w.ip1_val_b, model.ip1_val, "ip1_val")
    _load_linear(w.ip2_val_w, w.ip2_val_b, model.ip2_val, "ip2_val")


def load_weights(path: Path) -> TorvexNet:
    """A new model holding the network of a weights file."""
    net = read_net(path)
    model = TorvexNet(config_of_net(net))
    try:
        net_into_model(net, model)
    except WeightsError as error:
        raise WeightsError(f"{path}: {error}") from error
    return model


def quantize_(model: TorvexNet) -> None:
    """Replaces every exported tensor by the value the engine decodes from
    the file, so PyTorch computes with exactly the weights the engine sees."""
    net_into_model(model_to_net(model), model)


def build_parser() -> argparse.ArgumentParser:
    d = NetConfig(blocks=2, filters=16)
    parser = make_parser(
        "weights", "Show the shape of a Torvex weights file, or write a network "
                   "with random weights (for tests and trying out backends).")
    parser.add_argument("path", type=Path, help="weights file to read or write")
    parser.add_argument("--random", action="store_true",
                        help="write a network with random weights to PATH")
    parser.add_argument("--blocks", type=int, default=d.blocks,
                        help="residual blocks of the random network")
    parser.add_argument("--filters", type=int, default=d.filters,
                        help="channels of the random network's tower")
    parser.add_argument("--se-ratio", type=int, default=d.se_ratio,
                        help="SE units of filters / ratio outputs; 0 for a classical tower")
    parser.add_argument("--seed", type=int, default=1, help="seed of the random weights")
    parser.add_argument("--scale-policy", type=float, metavar="K",
                        help="write the network of PATH to --out with its policy logits "
                             "multiplied by K: the engine divides them by its policy "
                             "temperature, so K sharpens (K > 1) or flattens the priors "
                             "the search sees at a given temperature")
    parser.add_argument("--out", type=Path, help="output file of --scale-policy")
    return parser


def scale_policy_(model: TorvexNet, factor: float) -> None:
    """Multiplies the policy logits by `factor` (the last layer's weights
    and biases; the value head is untouched). The LINEAR16 encoding keeps
    its relative precision, as it stores each tensor between its own
    minimum and maximum."""
    if not (np.isfinite(factor) and factor > 0):
        raise WeightsError(f"the policy scale must be a positive number, not {factor}")
    with torch.no_grad():
        model.ip_pol.weight.mul_(factor)
        model.ip_pol.bias.mul_(factor)


def main(argv: Optional[list[str]] = None) -> int:
    parser = build_parser()
    args = parser.parse_args(argv)
    if args.random:
        torch.manual_seed(args.seed)
        model = TorvexNet(NetConfig(blocks=args.blocks, filters=args.filters,
                                    se_ratio=args.se_ratio))
        save_weights(model, args.path)
        print(f"wrote {args.path}: {model.config}")
        return 0
    if args.scale_policy is not None:
        if args.out is None:
            parser.error("--scale-policy needs --out")
        if args.out.resolve() == args.path.resolve():
            parser.error("--out must not be the file read")
        try:
            model = load_weights(args.path)
            scale_policy_(model, args.scale_policy)
        except WeightsError as error:
            parser.exit(1, f"error: {error}\n")
        try:
            save_weights(model, args.out)
        except OSError as error:
            parser.exit(1, f"error: cannot write {args.out}: {error.strerror}\n")
        print(f"wrote {args.out}: {model.config}, policy logits x{args.scale_policy}")
        return 0
    if args.out is not None:
        parser.error("--out is the output of --scale-policy")
    try:
        print(config_of_net(read_net(args.path)))
    except WeightsError as error:
        parser.exit(1, f"error: {error}\n")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
