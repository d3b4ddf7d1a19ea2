"""CPU inference of Torvex networks against the peers OpenVINO and ONNX
Runtime, on the same real positions, in one run.

For every network (the shipped one and SE towers of 10x128 and 20x256 made
by torvex-makenet) the benchmark
  1. exports the weights file to ONNX (export_onnx.py, Debian's torch),
  2. checks that every evaluator configuration (Torvex's "blas" backend at
     each thread count and batch size, and each peer configuration) agrees
     with Torvex's "blas" outputs (agreement.py: 1e-4 on each policy
     probability, 1e-3 on the value); a configuration that disagrees is left
     out of the timings and said so,
  3. times them interleaved: repetition after repetition, every batch size
     and thread count, the evaluators in a rotating order, and prints the
     medians: positions per second, conv-equivalent GFLOPS, and the ratios
     blas / best one-batch-at-a-time peer and, on all cores,
     blas / OpenVINO's throughput mode (several requests in flight).

The positions come from real games: Stockfish's teacher games
(training/teacher.py through torvex-makerecords), decoded by
training/reader.py and spread evenly over the games. Networks, positions and
ONNX files are made at run time under the work directory
(build/peers-work/) and reused by later runs.

Peers come from the virtual environment that setup.sh makes
(build/peers-venv); run.py restarts itself under its interpreter when it
exists. A peer that cannot be imported is skipped, saying so.

  bench/peers/setup.sh && build/peers-venv/bin/python bench/peers/run.py
"""
from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable, Optional

REPO_ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO_ROOT))
sys.path.insert(0, str(Path(__file__).resolve().parent))

import numpy as np  # noqa: E402

from agreement import Agreement, compare, read_results  # noqa: E402
from training.reader import (decode_planes, expand_planes, read_plane_file,  # noqa: E402
                             read_records, write_plane_file)

DEBIAN_PYTHON = "/usr/bin/python3"
GOAL_ONE_BATCH = 1.0        # blas / best peer, every row.
GOAL_ONE_BATCH_LARGE = 1.5  # blas / best peer, batch 16 and more.
GOAL_THROUGHPUT = 1.0       # blas on all cores / OpenVINO throughput mode at 256.
# Pause between two timed measurements, so that threads that spin after one
# evaluator's run have gone to sleep before the next one starts.
SETTLE_SECONDS = 0.05
# The evaluator name of the other version's blas (--old-build).
OLD_BLAS = "blas old"


@dataclass(frozen=True)
class NetworkSpec:
    name: str
    weights: Optional[Path] = None           # A shipped file, or None:
    makenet_flags: tuple[str, ...] = ()      # made by torvex-makenet.


# The shipped network is the newest file in networks/, as the engine's own
# weights discovery picks it.
_SHIPPED = sorted((REPO_ROOT / "networks").glob("*.pb.gz"), key=lambda p: p.stat().st_mtime)[-1:]

NETWORKS = {
    **{path.name.split(".")[0]: NetworkSpec(path.name.split(".")[0], weights=path)
       for path in _SHIPPED},
    "10x128-se": NetworkSpec("10x128-se", makenet_flags=(
        "--blocks=10", "--filters=128", "--se=32", "--policy-channels=32",
        "--value-channels=32", "--value-hidden=128", "--seed=1")),
    "20x256-se": NetworkSpec("20x256-se", makenet_flags=(
        "--blocks=20", "--filters=256", "--se=64", "--policy-channels=32",
        "--value-channels=32", "--value-hidden=128", "--seed=1")),
}


def run_checked(command: list[str], **kwargs) -> subprocess.CompletedProcess:
    result = subprocess.run(command, capture_output=True, text=True, **kwargs)
    if result.returncode != 0:
        raise SystemExit(f"failed: {' '.join(command)}\n{result.stdout}{result.stderr}")
    return result


# ---------------------------------------------------------------- inputs


def make_positions(work: Path, build: Path, count: int, games: int) -> Path:
    """A plane file of `count` positions from teacher games, spread evenly
    over all recorded positions of the games (made once, then reused)."""
    path = work / f"positions-{count}.planes"
    if path.is_file():
        return path
    games_dir = work / "games"
    print(f"playing {games} teacher games into {games_dir} ...", flush=True)
    run_checked([DEBIAN_PYTHON, "-m", "training.teacher", "--out", str(games_dir),
                 "--games", str(games), "--workers", "4", "--seed", "22",
                 "--makerecords", str(build / "torvex-makerecords")], cwd=REPO_ROOT)
    records = np.concatenate([read_records(p) for p in sorted(games_dir.glob("game_*.gz"))])
    if len(records) < count:
        raise SystemExit(f"the teacher games hold {len(records)} positions, fewer than {count}")
    chosen = np.linspace(0, len(records) - 1, count).round().astype(int)
    masks, values = decode_planes(records[chosen])
    temp = path.with_name(path.name + ".part")
    write_plane_file(temp, masks, values)
    temp.replace(path)
    print(f"{path}: {count} positions of {len(records)} in {games} games", flush=True)
    return path


def make_network(spec: NetworkSpec, work: Path, build: Path) -> tuple[Path, Path, dict]:
    """The weights file, its ONNX export and its description."""
    weights = spec.weights
    if weights is None:
        weights = work / f"{spec.name}.pb.gz"
        if not weights.is_file():
            run_checked([str(build / "torvex-makenet"), f"--out={weights}", *spec.makenet_flags])
    onnx_path = work / f"{spec.name}.onnx"
    json_path = work / f"{spec.name}.json"
    if not (onnx_path.is_file() and json_path.is_file()
            and onnx_path.stat().st_mtime >= weights.stat().st_mtime):
        run_checked([DEBIAN_PYTHON, str(Path(__file__).with_name("export_onnx.py")),
                     str(weights), str(onnx_path), str(json_path)],
                    env={**os.environ, "TORVEX_PROTO_PY_DIR": ""})
    return weights, onnx_path, json.loads(json_path.read_text())


# ------------------------------------------------------------ evaluators


class Evaluator:
    """One configuration that evaluates batches of one size."""
    name = ""

    def evaluate(self, inputs: np.ndarray, batch: int) -> tuple[np.ndarray, np.ndarray]:
        """(policy, value) of every input, `batch` at a time."""
        raise NotImplementedError

    def time(self, batch: int, seconds: float, runs: int) -> float:
        """Positions per second of computations of `batch` positions."""
        raise NotImplementedError

    def close(self) -> None:
        pass


class TorvexBackend(Evaluator):
    """torvex-bench-peers with the network loaded, driven over a pipe."""

    def __init__(self, binary: Path, weights: Path, planes: Path, backend: str,
                 threads: int, work: Path, name: Optional[str] = None) -> None:
        self.name = name or backend
        self.work = work
        options = f"threads={threads}"
        if backend == "blas":
            # float32 products, as the peers compute: the CPU backend's
            # default is bfloat16 on processors with AVX-512 BF16.
            options += ",precision=fp32"
        self.process = subprocess.Popen(
            [str(binary), f"--weights={weights}", f"--planes={planes}", f"--backend={backend}",
             f"--backend-opts={options}"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self._expect("ready")

    def _ask(self, line: str) -> str:
        assert self.process.stdin is not None
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()
        return self._expect("")

    def _expect(self, word: str) -> str:
        assert self.process.stdout is not None
        answer = self.process.stdout.readline().strip()
        if not answer.startswith(word) or answer.startswith("error") or not answer:
            raise SystemExit(f"torvex-bench-peers answered \"{answer}\"")
        return answer

    def evaluate(self, inputs: np.ndarray, batch: int) -> tuple[np.ndarray, np.ndarray]:
        with tempfile.NamedTemporaryFile(dir=self.work, suffix=".results") as out:
            self._ask(f"eval {batch} {out.name} {len(inputs)}")
            return read_results(out.name)

    def time(self, batch: int, seconds: float, runs: int) -> float:
        words = self._ask(f"time {batch} {seconds} {runs}").split()
        return int(words[1]) / float(words[2])

    def close(self) -> None:
        if self.process.poll() is None:
            assert self.process.stdin is not None
            self.process.stdin.write("quit\n")
            self.process.stdin.close()
            self.process.wait()


def _chunks(inputs: np.ndarray, batch: int) -> list[np.ndarray]:
    """Batches taken in turn from the positions, wrapping around."""
    n = len(inputs)
    if batch >= n:
        return [np.ascontiguousarray(np.resize(inputs, (batch,) + inputs.shape[1:]))]
    return [np.ascontiguousarray(inputs[s:s + batch]) for s in range(0, n - batch + 1, batch)]


def _time_loop(run: Callable[[np.ndarray], None], chunks: list[np.ndarray], batch: int,
               seconds: float, runs: int) -> float:
    done, elapsed, i = 0, 0.0, 0
    while done < runs or elapsed < seconds:
        x = chunks[i % len(chunks)]
        i += 1
        start = time.perf_counter()
        run(x)
        elapsed += time.perf_counter() - start
        done += 1
    return done * batch / elapsed


class OpenVinoOneBatch(Evaluator):
    """OpenVINO f32, latency mode: one request at a time, `threads` threads,
    one model compiled per batch size (static shapes, its fastest form)."""

    def __init__(self, ov, onnx_path: Path, threads: int, inputs: np.ndarray) -> None:
        self.name = "OpenVINO"
        self.ov, self.core, self.onnx_path, self.threads = ov, ov.Core(), onnx_path, threads
        self.inputs = inputs
        self.requests: dict[int, object] = {}

    def _request(self, batch: int):
        if batch not in self.requests:
            model = self.core.read_model(str(self.onnx_path))
            model.reshape([batch, 112, 8, 8])
            compiled = self.core.compile_model(model, "CPU", {
                "PERFORMANCE_HINT": "LATENCY", "INFERENCE_NUM_THREADS": self.threads,
                "INFERENCE_PRECISION_HINT": "f32", "NUM_STREAMS": 1})
            self.requests[batch] = compiled.create_infer_request()
        return self.requests[batch]

    def evaluate(self, inputs: np.ndarray, batch: int) -> tuple[np.ndarray, np.ndarray]:
        request = self._request(batch)
        policies, values = [], []
        for start in range(0, len(inputs), batch):
            x = np.ascontiguousarray(inputs[start:start + batch])
            if len(x) < batch:
                break
            request.infer({0: x})
            policies.append(request.get_tensor("policy").data.copy())
            values.append(request.get_tensor("value").data.copy().reshape(-1))
        return np.concatenate(policies), np.concatenate(values)

    def time(self, batch: int, seconds: float, runs: int) -> float:
        request = self._request(batch)
        return _time_loop(lambda x: request.infer({0: x}), _chunks(self.inputs, batch), batch,
                          seconds, runs)


class OpenVinoThroughput(Evaluator):
    """OpenVINO f32, throughput mode: the streams and the number of requests
    in flight that OpenVINO picks for `threads` threads."""

    def __init__(self, ov, onnx_path: Path, threads: int, inputs: np.ndarray) -> None:
        self.name = "OpenVINO throughput"
        self.ov, self.core, self.onnx_path, self.threads = ov, ov.Core(), onnx_path, threads
        self.inputs = inputs
        self.queues: dict[int, object] = {}
        self.requests_in_flight = 0

    def _queue(self, batch: int):
        if batch not in self.queues:
            model = self.core.read_model(str(self.onnx_path))
            model.reshape([batch, 112, 8, 8])
            compiled = self.core.compile_model(model, "CPU", {
                "PERFORMANCE_HINT": "THROUGHPUT", "INFERENCE_NUM_THREADS": self.threads,
                "INFERENCE_PRECISION_HINT": "f32"})
            jobs = int(compiled.get_property("OPTIMAL_NUMBER_OF_INFER_REQUESTS"))
            self.requests_in_flight = jobs
            self.queues[batch] = self.ov.AsyncInferQueue(compiled, jobs)
        return self.queues[batch]

    def evaluate(self, inputs: np.ndarray, batch: int) -> tuple[np.ndarray, np.ndarray]:
        queue = self._queue(batch)
        results: dict[int, tuple[np.ndarray, np.ndarray]] = {}

        def keep(request, index):
            results[index] = (request.get_tensor("policy").data.copy(),
                              request.get_tensor("value").data.copy().reshape(-1))

        queue.set_callback(keep)
        starts = list(range(0, len(inputs) - batch + 1, batch))
        for index, start in enumerate(starts):
            queue.start_async({0: np.ascontiguousarray(inputs[start:start + batch])}, index)
        queue.wait_all()
        queue.set_callback(lambda request, index: None)
        return (np.concatenate([results[i][0] for i in range(len(starts))]),
                np.concatenate([results[i][1] for i in range(len(starts))]))

    def time(self, batch: int, seconds: float, runs: int) -> float:
        queue = self._queue(batch)
        queue.set_callback(lambda request, index: None)
        chunks = _chunks(self.inputs, batch)
        runs = max(runs, 2 * self.requests_in_flight)
        queue.wait_all()
        done = 0
        start = time.perf_counter()
        while done < runs or time.perf_counter() - start < seconds:
            queue.start_async({0: chunks[done % len(chunks)]}, done)
            done += 1
        queue.wait_all()
        return done * batch / (time.perf_counter() - start)


class OnnxRuntimeOneBatch(Evaluator):
    """ONNX Runtime's CPU provider, one run at a time on `threads` threads,
    all graph optimisations."""

    def __init__(self, ort, onnx_path: Path, threads: int, inputs: np.ndarray) -> None:
        self.name = "ONNX Runtime"
        options = ort.SessionOptions()
        options.intra_op_num_threads = threads
        options.inter_op_num_threads = 1
        options.execution_mode = ort.ExecutionMode.ORT_SEQUENTIAL
        options.graph_optimization_level = ort.GraphOptimizationLevel.ORT_ENABLE_ALL
        self.session = ort.InferenceSession(str(onnx_path), options,
                                            providers=["CPUExecutionProvider"])
        self.inputs = inputs

    def evaluate(self, inputs: np.ndarray, batch: int) -> tuple[np.ndarray, np.ndarray]:
        policies, values = [], []
        for start in range(0, len(inputs) - batch + 1, batch):
            policy, value = self.session.run(
                ["policy", "value"], {"planes": inputs[start:start + batch]})
            policies.append(policy)
            values.append(value.reshape(-1))
        return np.concatenate(policies), np.concatenate(values)

    def time(self, batch: int, seconds: float, runs: int) -> float:
        return _time_loop(lambda x: self.session.run(None, {"planes": x}),
                          _chunks(self.inputs, batch), batch, seconds, runs)


def import_peers() -> dict[str, object]:
    """The peer modules that can be imported; says which cannot."""
    peers: dict[str, object] = {}
    for name, module in (("OpenVINO", "openvino"), ("ONNX Runtime", "onnxruntime")):
        try:
            peers[name] = __import__(module)
        except Exception as error:  # An import may fail in many ways.
            print(f"{name}: skipped, cannot import {module} ({error}); run bench/peers/setup.sh",
                  flush=True)
    return peers


# -------------------------------------------------------------- the run


@dataclass
class Configuration:
    evaluator: Evaluator
    threads: int
    throughput: bool = False
    agreement: dict[int, Agreement] = field(default_factory=dict)
    rates: dict[int, list[float]] = field(default_factory=dict)

    @property
    def label(self) -> str:
        return f"{self.evaluator.name}, {self.threads} thread{'s' if self.threads > 1 else ''}"

    def agrees(self, batch: int) -> bool:
        return batch in self.agreement and self.agreement[batch].ok

    def median(self, batch: int) -> Optional[float]:
        rates = self.rates.get(batch)
        return statistics.median(rates) if rates else None

    def spread(self, batch: int) -> float:
        """Half the range of the repetitions, in percent of the median."""
        rates = self.rates.get(batch)
        return 50.0 * (max(rates) - min(rates)) / statistics.median(rates) if rates else 0.0


def check_agreement(configs: list[Configuration], reference: tuple[np.ndarray, np.ndarray],
                    inputs: np.ndarray, batches: list[int], check_count: int) -> bool:
    all_agree = True
    for config in configs:
        for batch in batches:
            count = max(check_count, batch)
            result = compare(reference, config.evaluator.evaluate(inputs[:count], batch))
            config.agreement[batch] = result
            if not result.ok:
                all_agree = False
                print(f"  {config.label}, batch {batch}: DISAGREES, left out ({result.text()})",
                      flush=True)
        worst_policy = max(a.policy_difference for a in config.agreement.values())
        worst_value = max(a.value_difference for a in config.agreement.values())
        print(f"  agreement {config.label}: policy within {worst_policy:.1e}, "
              f"value within {worst_value:.1e} of blas", flush=True)
    return all_agree


def time_interleaved(configs: list[Configuration], batches: list[int], reps: int,
                     seconds: float, min_runs: int) -> None:
    for rep in range(reps):
        for batch in batches:
            active = [c for c in configs if c.agrees(batch)]
            shift = rep % len(active) if active else 0
            for config in active[shift:] + active[:shift]:
                time.sleep(SETTLE_SECONDS)
                # One untimed run first, so that every measurement starts warm.
                config.evaluator.time(batch, 0.0, 1)
                rate = config.evaluator.time(batch, seconds, min_runs)
                config.rates.setdefault(batch, []).append(rate)
        print(f"  repetition {rep + 1}/{reps} done, load average {os.getloadavg()[0]:.1f}",
              flush=True)


def goal_text(ratio: Optional[float], goal: float) -> str:
    if ratio is None:
        return "no peer"
    if ratio >= goal:
        return f"meets goal >= {goal:.2f}"
    return f"below goal: {ratio:.2f} < {goal:.2f}"


def print_tables(name: str, description: dict, configs: list[Configuration],
                 batches: list[int], thread_counts: list[int]) -> list[dict]:
    ops = description["operations_per_position"]
    cfg = description["config"]
    se = f" SE/{cfg['filters'] // cfg['se_ratio']}" if cfg["se_ratio"] else ""
    print(f"\n{name}: {cfg['blocks']}x{cfg['filters']}{se}, policy {cfg['policy_channels']}, "
          f"value {cfg['value_channels']}/{cfg['value_hidden']}; "
          f"{ops / 1e6:.1f} MFLOP per position (conv-equivalent)")
    names = []
    for config in configs:
        if not config.throughput and config.evaluator.name not in names:
            names.append(config.evaluator.name)
    peer_names = [n for n in names if n not in ("blas", OLD_BLAS)]
    has_old = OLD_BLAS in names
    header = f"{'threads':>7} {'batch':>5} " + "".join(
        f"{n + ' pos/s (GFLOPS) ±spread':>36}" for n in names)
    if has_old:
        header += f"{'old/best peer':>15}{'blas/old':>10}"
    print(header + f"{'blas/best peer':>16}  goal")
    rows = []

    def find(evaluator: str, threads: int, throughput: bool = False) -> Optional[Configuration]:
        for c in configs:
            if c.evaluator.name == evaluator and c.threads == threads and c.throughput == throughput:
                return c
        return None

    def cell(config: Optional[Configuration], batch: int) -> tuple[str, Optional[float]]:
        if config is None:
            return "skipped", None
        if not config.agrees(batch):
            return "disagrees", None
        rate = config.median(batch)
        return f"{rate:,.0f} ({rate * ops / 1e9:.1f}) ±{config.spread(batch):.0f}%", rate

    for threads in thread_counts:
        for batch in batches:
            line = f"{threads:>7} {batch:>5} "
            rates = {}
            for n in names:
                text, rate = cell(find(n, threads), batch)
                rates[n] = rate
                line += f"{text:>36}"
            peer_rates = [rates[n] for n in peer_names if rates[n] is not None]
            ratio = None
            if rates.get("blas") is not None and peer_rates:
                ratio = rates["blas"] / max(peer_rates)
            goal = GOAL_ONE_BATCH_LARGE if batch >= 16 else GOAL_ONE_BATCH
            ratio_text = f"{ratio:.2f}" if ratio is not None else "-"
            row = {"network": name, "threads": threads, "batch": batch, "rates": rates}
            if has_old:
                old = rates.get(OLD_BLAS)
                old_ratio = old / max(peer_rates) if old and peer_rates else None
                gain = rates["blas"] / old if old and rates.get("blas") else None
                line += f"{old_ratio or 0:>15.2f}{gain or 0:>10.2f}"
                row.update(old_ratio=old_ratio, blas_over_old=gain)
            print(line + f"{ratio_text:>16}  {goal_text(ratio, goal)}")
            runs = {n: c.rates.get(batch, []) for n in names if (c := find(n, threads))}
            rows.append({**row, "runs": runs, "ratio": ratio})
    most = max(thread_counts)
    throughput = find("OpenVINO throughput", most, True)
    blas = find("blas", most)
    if throughput is None:
        print(f"OpenVINO throughput mode on {most} threads: skipped")
        return rows
    print(f"OpenVINO throughput mode on {most} threads "
          f"({throughput.evaluator.requests_in_flight} requests in flight) against blas on "
          f"{most} threads, one batch at a time:")
    for batch in batches:
        text, rate = cell(throughput, batch)
        _, blas_rate = cell(blas, batch)
        ratio = blas_rate / rate if rate and blas_rate else None
        ratio_text = f"{ratio:.2f}" if ratio is not None else "-"
        goal = goal_text(ratio, GOAL_THROUGHPUT) if batch == max(batches) else ""
        print(f"{'':>7} {batch:>5} {text:>36}  blas/throughput {ratio_text:>5}  {goal}")
        rows.append({"network": name, "threads": most, "batch": batch,
                     "rates": {"OpenVINO throughput": rate, "blas": blas_rate},
                     "runs": {"OpenVINO throughput": throughput.rates.get(batch, [])},
                     "ratio": ratio})
    return rows


def bench_network(spec: NetworkSpec, args, peers: dict[str, object], planes: Path,
                  inputs: np.ndarray) -> tuple[list[dict], bool]:
    weights, onnx_path, description = make_network(spec, args.work_dir, args.build_dir)
    print(f"\n== {spec.name} ({weights})", flush=True)
    binary = args.build_dir / "torvex-bench-peers"
    configs: list[Configuration] = []
    try:
        reference_backend = TorvexBackend(binary, weights, planes, "blas", max(args.threads),
                                          args.work_dir)
        reference = reference_backend.evaluate(inputs, max(args.batches))
        for threads in args.threads:
            backend = (reference_backend if threads == max(args.threads) else
                       TorvexBackend(binary, weights, planes, "blas", threads, args.work_dir))
            configs.append(Configuration(backend, threads))
            if args.old_build:
                configs.append(Configuration(TorvexBackend(
                    args.old_build / "torvex-bench-peers", weights, planes, "blas", threads,
                    args.work_dir, name=OLD_BLAS), threads))
            if "OpenVINO" in peers:
                configs.append(Configuration(
                    OpenVinoOneBatch(peers["OpenVINO"], onnx_path, threads, inputs), threads))
            if "ONNX Runtime" in peers:
                configs.append(Configuration(
                    OnnxRuntimeOneBatch(peers["ONNX Runtime"], onnx_path, threads, inputs), threads))
        if "OpenVINO" in peers:
            configs.append(Configuration(
                OpenVinoThroughput(peers["OpenVINO"], onnx_path, max(args.threads), inputs),
                max(args.threads), throughput=True))
        agree = check_agreement(configs, reference, inputs, args.batches, args.check_positions)
        if args.check_only:
            return [], agree
        time_interleaved(configs, args.batches, args.reps, args.seconds, args.min_runs)
        return print_tables(spec.name, description, configs, args.batches, args.threads), agree
    finally:
        for config in configs:
            config.evaluator.close()


def in_venv(venv: Path) -> bool:
    return Path(sys.prefix).resolve() == venv.resolve()


def main(argv: Optional[list[str]] = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                     formatter_class=argparse.ArgumentDefaultsHelpFormatter)
    parser.add_argument("--build-dir", type=Path, default=REPO_ROOT / "build")
    parser.add_argument("--work-dir", type=Path, help="default: BUILD_DIR/peers-work")
    parser.add_argument("--venv", type=Path, help="default: BUILD_DIR/peers-venv")
    parser.add_argument("--networks", nargs="+", default=list(NETWORKS), choices=list(NETWORKS))
    parser.add_argument("--batches", type=int, nargs="+", default=[1, 16, 64, 256])
    parser.add_argument("--threads", type=int, nargs="+", default=[1, os.cpu_count() or 1])
    parser.add_argument("--reps", type=int, default=5, help="interleaved repetitions")
    parser.add_argument("--seconds", type=float, default=0.5, help="least time per measurement")
    parser.add_argument("--min-runs", type=int, default=2, help="least batches per measurement")
    parser.add_argument("--positions", type=int, default=256)
    parser.add_argument("--games", type=int, default=12, help="teacher games to draw positions from")
    parser.add_argument("--check-positions", type=int, default=64,
                        help="positions checked per configuration (at least one batch)")
    parser.add_argument("--weights", type=Path, action="append", default=[],
                        help="a weights file to measure instead of --networks (repeatable)")
    parser.add_argument("--planes", type=Path,
                        help="plane file of the positions, instead of teacher games")
    parser.add_argument("--check-only", action="store_true",
                        help="only check that the evaluators agree; exit status 1 if not")
    parser.add_argument("--json", type=Path, help="also write every figure here")
    parser.add_argument("--old-build", type=Path,
                        help="build directory of another version whose blas is timed too, "
                             "interleaved (column \"blas old\", with blas / old)")
    args = parser.parse_args(argv)
    args.build_dir = args.build_dir.resolve()
    args.work_dir = (args.work_dir or args.build_dir / "peers-work").resolve()
    if args.old_build:
        args.old_build = args.old_build.resolve()
        if not (args.old_build / "torvex-bench-peers").is_file():
            parser.error(f"{args.old_build} has no torvex-bench-peers")
    venv = args.venv or args.build_dir / "peers-venv"
    venv_python = venv / "bin" / "python"
    if not in_venv(venv) and venv_python.exists():
        os.execv(str(venv_python), [str(venv_python), __file__, *(argv or sys.argv[1:])])
    if args.positions % max(args.batches) and not args.planes:
        parser.error("--positions must be a multiple of the largest batch")
    args.work_dir.mkdir(parents=True, exist_ok=True)
    timing = ("agreement check only" if args.check_only else
              f"{args.reps} interleaved repetitions of at least {args.seconds} s and "
              f"{args.min_runs} batches; medians")
    print(f"{os.cpu_count()} cores, load average {os.getloadavg()[0]:.1f}; {timing}", flush=True)
    peers = import_peers()
    for name, module in peers.items():
        print(f"{name} {getattr(module, '__version__', '?')}")
    planes = (args.planes.resolve() if args.planes else
              make_positions(args.work_dir, args.build_dir, args.positions, args.games))
    masks, values = read_plane_file(planes)
    inputs = expand_planes(masks, values)
    if len(inputs) % max(args.batches):
        parser.error(f"{planes} holds {len(inputs)} positions, not a multiple of the largest batch")
    specs = ([NetworkSpec(path.name.split(".")[0], weights=path.resolve()) for path in args.weights]
             or [NETWORKS[name] for name in args.networks])
    rows, all_agree = [], True
    for spec in specs:
        network_rows, agree = bench_network(spec, args, peers, planes, inputs)
        rows += network_rows
        all_agree &= agree
    if args.json:
        args.json.write_text(json.dumps(rows, indent=1) + "\n")
    if not all_agree:
        print("\nSome configurations disagree with blas and were left out (see above).")
    return 0 if all_agree else 1


if __name__ == "__main__":
    raise SystemExit(main())
