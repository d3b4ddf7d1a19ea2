"""Weights export and import: the LINEAR16 encoding as the engine decodes
it, the round trip through a file, files written by the engine's own
writer, and refusal of bad files."""
from __future__ import annotations

import gzip
from pathlib import Path

import numpy as np
import pytest

torch = pytest.importorskip("torch")

from training.model import NetConfig, TorvexNet, randomize_batch_norm  # noqa: E402
from training.schema import net_pb2  # noqa: E402
from training.tests.conftest import run_tool  # noqa: E402
from training.weights import (WeightsError, config_of_net, decode_layer,  # noqa: E402
                              encode_layer, load_weights, model_to_net, quantize_,
                              read_net, save_weights)


def _layer(min_val: float, max_val: float, params: bytes):
    layer = net_pb2().Weights.Layer()
    layer.min_val, layer.max_val, layer.params = min_val, max_val, params
    return layer


@pytest.mark.parametrize("min_val, max_val, params, expected", [
    (-1.0, 1.0, b"\x00\x00\xff\xff", [-1.0, 1.0]),
    (-1.0, 1.0, b"\x00\x00\xff\xff\x00", [-1.0, 1.0]),          # Odd byte ignored.
    (0.0, 2.0, b"\x00\x00" * 3 + b"\x01", [0.0, 0.0, 0.0]),      # 7 bytes: 3 values.
    (2.0, 4.0, (32768).to_bytes(2, "little"), [2.0 + 2.0 * 32768 / 65535]),
    (0.5, 0.5, b"", []),
])
def test_decode_layer(min_val, max_val, params, expected) -> None:
    decoded = decode_layer(_layer(min_val, max_val, params))
    assert decoded.dtype == np.float32
    np.testing.assert_allclose(decoded, expected, rtol=0, atol=1e-7)


def test_encode_layer_round_trip_is_within_one_step() -> None:
    values = np.random.default_rng(5).normal(size=5000).astype(np.float32)
    layer = net_pb2().Weights.Layer()
    encode_layer(values, layer)
    decoded = decode_layer(layer)
    step = (values.max() - values.min()) / 65535
    assert np.abs(decoded - values).max() <= step / 2 + 1e-6
    constant = net_pb2().Weights.Layer()
    encode_layer(np.full(4, 0.25, np.float32), constant)
    np.testing.assert_array_equal(decode_layer(constant), np.full(4, 0.25, np.float32))


def _random_model(config: NetConfig, seed: int) -> TorvexNet:
    torch.manual_seed(seed)
    model = TorvexNet(config)
    randomize_batch_norm(model, torch.Generator().manual_seed(seed))
    return model.eval()


@pytest.mark.parametrize("config", [
    NetConfig(blocks=2, filters=16, policy_channels=8, value_channels=4, value_hidden=32),
    NetConfig(blocks=3, filters=24, se_ratio=4, policy_channels=16, value_channels=8,
              value_hidden=16),
    NetConfig(blocks=0, filters=8, policy_channels=4, value_channels=2, value_hidden=8),
])
def test_file_round_trip_keeps_shape_and_outputs(tmp_path: Path, config: NetConfig) -> None:
    model = _random_model(config, 3)
    path = tmp_path / "net.pb.gz"
    save_weights(model, path, {"training_steps": 12, "policy_loss": 1.5})
    net = read_net(path)
    assert net.training_params.training_steps == 12
    pb = net_pb2()
    expected = pb.NetworkFormat.NETWORK_SE if config.se_ratio else pb.NetworkFormat.NETWORK_CLASSICAL
    assert net.format.network_format.network == expected
    assert gzip.decompress(path.read_bytes())[:5] == bytes.fromhex("0dc0010000")

    loaded = load_weights(path).eval()
    assert loaded.config == config
    planes = torch.rand(16, 112, 8, 8)
    with torch.no_grad():
        p1, v1 = model(planes)
        p2, v2 = loaded(planes)
    assert torch.allclose(torch.softmax(p1, 1), torch.softmax(p2, 1), atol=1e-5)
    assert torch.allclose(v1, v2, atol=1e-4)
    # Importing again gives the same tensors: the stored values are exact.
    quantize_(model)
    for a, b in zip(model.state_dict().values(), loaded.state_dict().values()):
        assert torch.equal(a.float(), b.float())


def test_import_of_engine_written_file(tmp_path: Path, makenet: Path) -> None:
    path = tmp_path / "engine.pb.gz"
    result = run_tool(makenet, f"--out={path}", "--blocks=3", "--filters=24", "--se=6",
                      "--policy-channels=5", "--value-channels=3", "--value-hidden=20")
    assert result.returncode == 0, result.stderr
    model = load_weights(path)
    assert model.config == NetConfig(blocks=3, filters=24, se_ratio=4, policy_channels=5,
                                      value_channels=3, value_hidden=20)
    # Exporting the imported network gives back the same decoded tensors.
    net = read_net(path)
    again = model_to_net(model)
    assert decode_layer(again.weights.ip_pol_w) == pytest.approx(
        decode_layer(net.weights.ip_pol_w), abs=1e-6)


def _write(path: Path, net) -> Path:
    path.write_bytes(gzip.compress(net.SerializeToString()))
    return path


def test_bad_files_are_refused(tmp_path: Path) -> None:
    good = model_to_net(_random_model(NetConfig(blocks=1, filters=8, policy_channels=2,
                                                value_channels=2, value_hidden=4), 1))
    bad_magic = net_pb2().Net()
    bad_magic.CopyFrom(good)
    bad_magic.magic = 0x1C1
    bad_encoding = net_pb2().Net()
    bad_encoding.CopyFrom(good)
    bad_encoding.format.weights_encoding = 0
    mixed = net_pb2().Net()
    mixed.CopyFrom(good)
    mixed.weights.residual.add().CopyFrom(good.weights.residual[0])
    encode_layer(np.ones(8 * 2, np.float32), mixed.weights.residual[0].se.w1)
    short = net_pb2().Net()
    short.CopyFrom(good)
    short.weights.ip_pol_b.params = short.weights.ip_pol_b.params[:-2]
    cases = {
        "bad header": _write(tmp_path / "magic.pb.gz", bad_magic),
        "unsupported encoding": _write(tmp_path / "encoding.pb.gz", bad_encoding),
        "parse error": tmp_path / "garbage.pb",
        "Cannot read": tmp_path / "missing.pb.gz",
        "mixes": _write(tmp_path / "mixed.pb.gz", mixed),
        "ip_pol": _write(tmp_path / "short.pb.gz", short),
        "too small": tmp_path / "tiny.pb",
        "text-format": tmp_path / "text.pb",
    }
    cases["parse error"].write_bytes(b"\x0d\xc0\x01\x00\x00\xff\xff\xff")
    cases["too small"].write_bytes(b"x")
    cases["text-format"].write_bytes(b"2\n1 2 3\n")
    for message, path in cases.items():
        with pytest.raises(WeightsError, match=message):
            load_weights(path)
    assert config_of_net(good).blocks == 1


def test_gzip_is_inflated_with_a_bound(tmp_path: Path, monkeypatch) -> None:
    import training.weights as weights
    good = model_to_net(_random_model(NetConfig(blocks=1, filters=8, policy_channels=2,
                                                value_channels=2, value_hidden=4), 1))
    data = good.SerializeToString()
    # gzip may write several members one after another; all are read.
    two_members = tmp_path / "two.pb.gz"
    two_members.write_bytes(gzip.compress(data[:100]) + gzip.compress(data[100:]))
    assert config_of_net(weights.read_net(two_members)).blocks == 1
    monkeypatch.setattr(weights, "MAX_INFLATED_BYTES", 1 << 20)
    bomb = tmp_path / "bomb.pb.gz"
    bomb.write_bytes(gzip.compress(bytes(64 << 20)))
    assert bomb.stat().st_size < 100_000
    truncated = tmp_path / "truncated.pb.gz"
    truncated.write_bytes(gzip.compress(data)[:-20])
    for path, message in ((bomb, "inflates to more than 1048576 bytes"),
                          (truncated, "corrupt gzip stream")):
        with pytest.raises(WeightsError, match=message):
            weights.read_net(path)


@pytest.mark.parametrize("variance, accepted", [(0.0, True), (-4e-6, True), (-9e-6, False),
                                                (-1e-5, False)])
def test_variances_follow_the_engine_rule(tmp_path: Path, variance: float, accepted: bool) -> None:
    config = NetConfig(blocks=1, filters=8, policy_channels=2, value_channels=2, value_hidden=4)
    net = model_to_net(_random_model(config, 1))
    variances = decode_layer(net.weights.input.bn_stddivs)
    variances[3] = variance
    encode_layer(variances, net.weights.input.bn_stddivs)
    path = _write(tmp_path / "variance.pb.gz", net)
    if accepted:
        load_weights(path)
    else:
        with pytest.raises(WeightsError, match="no positive variance"):
            load_weights(path)


@pytest.mark.parametrize("kind", ["fifo", "directory"])
def test_command_line_refuses_what_is_not_a_regular_file(tmp_path: Path, kind: str) -> None:
    import os
    import subprocess
    import sys
    from training.tests.conftest import REPO_ROOT
    path = tmp_path / f"{kind}.pb.gz"
    os.mkfifo(path) if kind == "fifo" else path.mkdir()
    # Opening a FIFO without a writer would block: the timeout turns a hang
    # into a failure.
    result = subprocess.run([sys.executable, "-m", "training.weights", str(path)],
                            capture_output=True, text=True, timeout=60, cwd=REPO_ROOT)
    assert result.returncode == 1
    assert f"error: Cannot read weights from {path}: not a regular file" in result.stderr


def test_scale_policy_multiplies_the_logits_and_keeps_the_value(tmp_path: Path) -> None:
    import sys
    config = NetConfig(blocks=2, filters=16, se_ratio=4, policy_channels=8, value_channels=4,
                       value_hidden=16)
    source, scaled = tmp_path / "net.pb.gz", tmp_path / "sharp.pb.gz"
    save_weights(_random_model(config, 5), source)
    result = run_tool(sys.executable, "-m", "training.weights", source,
                      "--scale-policy", "1.5", "--out", scaled)
    assert result.returncode == 0, result.stderr
    planes = torch.rand(8, 112, 8, 8)
    with torch.no_grad():
        p1, v1 = load_weights(source).eval()(planes)
        p2, v2 = load_weights(scaled).eval()(planes)
    # Each tensor is re-encoded in 16-bit steps of its own range, so the
    # logits match to that precision, not exactly.
    assert torch.allclose(p2, 1.5 * p1, atol=1e-3 * float(p1.abs().max()))
    assert not torch.allclose(p2, p1, atol=1e-2)
    assert torch.allclose(v1, v2, atol=1e-4)


@pytest.mark.parametrize("args, message", [
    (["--scale-policy", "0", "--out", "OUT"], "the policy scale must be a positive number, not 0.0"),
    (["--scale-policy", "-2", "--out", "OUT"], "the policy scale must be a positive number, not -2.0"),
    (["--scale-policy", "nan", "--out", "OUT"], "the policy scale must be a positive number, not nan"),
    (["--scale-policy", "2"], "--scale-policy needs --out"),
    (["--scale-policy", "2", "--out", "SELF"], "--out must not be the file read"),
    (["--out", "OTHER"], "--out is the output of --scale-policy"),
    (["--scale-policy", "2", "--out", "MISSING/o.pb.gz"], "cannot write"),
])
def test_scale_policy_refuses_bad_arguments(tmp_path: Path, args: list, message: str) -> None:
    import sys
    source = tmp_path / "net.pb.gz"
    save_weights(_random_model(NetConfig(blocks=1, filters=8), 1), source)
    before = source.read_bytes()
    names = {"SELF": source, "OUT": tmp_path / "out.pb.gz", "OTHER": tmp_path / "o.pb.gz",
             "MISSING/o.pb.gz": tmp_path / "missing" / "o.pb.gz"}
    args = [str(names.get(a, a)) for a in args]
    result = run_tool(sys.executable, "-m", "training.weights", source, *args)
    assert result.returncode != 0
    assert message in result.stderr
    assert source.read_bytes() == before
    assert not (tmp_path / "out.pb.gz").exists() and not (tmp_path / "o.pb.gz").exists()
