"""What scaling out costs and brings, as printed figures:

  - games/hour of one generation's self-play: on this machine without Ray
    (one engine playing CORES games at once), on a one-node Ray cluster with
    CORES CPUs, and on a two-node loopback Ray cluster with CORES/2 CPUs per
    node (the same cores, split), with the ratios to the run without Ray;
  - the driver's own rate: games per second it checks and writes;
  - training samples/s of training.train in one process and in two
    processes under torchrun (the same total threads), with the ratio.

  .venv/bin/python -m training.scale_benchmark --cores 4 --games 32

The machine may be shared: the load average is printed with the figures.
"""
from __future__ import annotations

import multiprocessing
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path
from typing import Any, Optional

from training import generate
from training.cli import make_parser

REPO = Path(__file__).resolve().parent.parent


def local_rate(settings: generate.SelfPlaySettings, games: int, work: Path) -> float:
    start = time.monotonic()
    generate.selfplay_games(settings, work / "games", work / "scratch", games)
    return generate.games_per_hour(games, time.monotonic() - start)


def cluster_rate(settings: generate.SelfPlaySettings, games: int, cpus: list[int],
                 games_per_task: int, work: Path) -> tuple[float, float]:
    """games/hour on a loopback cluster (from the first task's start, not
    counting the cluster's own start) and the busiest node's share. Runs in
    a child process: Ray's client threads have been seen to crash the
    driver process just after its cluster was stopped, and that must not
    take the figures with it."""
    context = multiprocessing.get_context("spawn")
    receiver, sender = context.Pipe(duplex=False)
    child = context.Process(target=_cluster_rate_child,
                            args=(sender, settings, games, cpus, games_per_task, work))
    child.start()
    sender.close()
    try:
        result = receiver.recv()  # Sent before the cluster is stopped.
    except EOFError:
        child.join()
        raise RuntimeError(f"the measurement on {cpus} CPUs died (exit status "
                           f"{child.exitcode})") from None
    child.join()
    return result


def _cluster_rate_child(sender: Any, *args: object) -> None:
    _cluster_rate(sender, *args)  # type: ignore[arg-type]


def _cluster_rate(sender: Any, settings: generate.SelfPlaySettings, games: int,
                  cpus: list[int], games_per_task: int, work: Path) -> None:
    import ray

    from training import ray_games
    from training.local_cluster import LocalCluster

    nodes = LocalCluster(work / "cluster", cpus)
    try:
        nodes.start()
        os.environ.update(nodes.environment())
        ray_games.connect(nodes.address)
        start = time.monotonic()
        by_node = ray_games.selfplay_games(nodes.address, settings, work / "games", games,
                                           games_per_task)
        rate = generate.games_per_hour(games, time.monotonic() - start)
        sender.send((rate, max(by_node.values()) / games))
    finally:
        ray.shutdown()
        nodes.stop()


def driver_rate(games_folder: Path, work: Path) -> float:
    """Games per second through the driver's check-and-write path."""
    from training import ray_games

    blobs = [p.read_bytes() for p in generate.valid_games(games_folder)]
    out = work / "driver"
    out.mkdir()
    start = time.monotonic()
    for number, data in enumerate(blobs * 4):
        ray_games.write_game(data, out / generate.game_name(number))
    return 4 * len(blobs) / (time.monotonic() - start)


def training_rate(processes: int, threads: int, data: Path, init: Path, batch: int,
                  steps: int, out: Path) -> float:
    options = ["-m", "training.train", "--data", str(data), "--out", str(out), "--init",
               str(init), "--steps", str(steps), "--epoch-steps", str(steps),
               "--batch-size", str(batch), "--threads", str(threads), "--loader-workers", "1",
               "--validation-positions", "256", "--shuffle-buffer", "20000"]
    if processes == 1:
        command = [sys.executable, *options]
    else:
        from training.data_parallel import TORCHRUN_STREAMS
        from training.local_cluster import free_port
        command = [sys.executable, "-m", "torch.distributed.run", "--nproc_per_node",
                   str(processes), "--rdzv_backend", "c10d", "--rdzv_endpoint",
                   f"127.0.0.1:{free_port('127.0.0.1')}", *TORCHRUN_STREAMS,
                   "--log_dir", str(out.parent / "torchrun"), *options]
    env = dict(os.environ, PYTHONPATH=str(REPO), GLOO_SOCKET_IFNAME="lo",
               MASTER_ADDR="127.0.0.1")
    subprocess.run(command, cwd=REPO, env=env, check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    import csv
    with open(out.with_name(out.name + ".metrics.csv"), newline="") as stream:
        return float(list(csv.DictReader(stream))[-1]["samples_per_s"])


def main(argv: Optional[list[str]] = None) -> int:
    parser = make_parser("scale_benchmark", __doc__.split("\n\n")[0])
    parser.add_argument("--build-dir", type=Path, default=REPO / "build")
    shipped = sorted((REPO / "networks").glob("*.pb.gz"), key=lambda p: p.stat().st_mtime)
    parser.add_argument("--network", type=Path, default=shipped[-1] if shipped else None,
                        help="network of the self-play games and the trainer's start; the "
                        "default is the shipped network, the newest file in networks/")
    parser.add_argument("--cores", type=int, default=4, help="cores of each configuration")
    parser.add_argument("--games", type=int, default=32, help="games per configuration")
    parser.add_argument("--visits", type=int, default=16, help="self-play visits per move")
    parser.add_argument("--games-per-task", type=int, default=2, help="games per Ray task")
    parser.add_argument("--train-steps", type=int, default=30, help="training steps timed")
    parser.add_argument("--batch-size", type=int, default=256, help="batch per process")
    parser.add_argument("--skip-ray", action="store_true", help="training figures only")
    args = parser.parse_args(argv)
    if args.network is None:
        sys.exit(f"no network in {REPO / 'networks'}: name one with --network")
    work = Path(tempfile.mkdtemp(prefix="torvex-scale-"))
    engine = args.build_dir / "torvex"
    per_task = 1  # A Ray task plays its games one at a time, on its one CPU.
    try:
        print(f"cores {os.cpu_count()}, load average {os.getloadavg()[0]:.1f}; "
              f"network {args.network.name}, {args.visits} visits, {args.games} games",
              flush=True)
        local = local_rate(generate.SelfPlaySettings(engine, args.network, args.visits,
                                                     args.cores), args.games, work / "local")
        print(f"self-play without Ray, parallelism {args.cores}: {local:8.0f} games/hour",
              flush=True)
        if not args.skip_ray:
            settings = generate.SelfPlaySettings(engine, args.network, args.visits, per_task)
            one, _ = cluster_rate(settings, args.games, [args.cores], args.games_per_task,
                                  work / "one")
            print(f"Ray, 1 node x {args.cores} CPUs:            {one:8.0f} games/hour "
                  f"(ratio to no Ray {one / local:.2f})", flush=True)
            half = args.cores // 2
            two, share = cluster_rate(settings, args.games, [half, args.cores - half],
                                      args.games_per_task, work / "two")
            print(f"Ray, 2 nodes x {half} CPUs:             {two:8.0f} games/hour "
                  f"(ratio to no Ray {two / local:.2f}, to 1 node {two / one:.2f}; "
                  f"busier node played {share:.0%})", flush=True)
            print(f"driver: checks and writes {driver_rate(work / 'local' / 'games', work):.0f} "
                  f"games/s", flush=True)
        data = work / "local" / "games"
        rates = {}
        for processes, threads in ((1, 1), (1, 2), (2, 1)):
            out = work / f"train-{processes}x{threads}" / "net.pb.gz"
            out.parent.mkdir()
            rates[processes, threads] = training_rate(processes, threads, data, args.network,
                                                      args.batch_size, args.train_steps, out)
            print(f"training, {processes} process(es) x {threads} thread(s), batch "
                  f"{args.batch_size} each: {rates[processes, threads]:8.0f} samples/s",
                  flush=True)
        print(f"2 processes x 1 thread vs 1 process x 2 threads: "
              f"{rates[2, 1] / rates[1, 2]:.2f}; vs 1 process x 1 thread: "
              f"{rates[2, 1] / rates[1, 1]:.2f}")
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
