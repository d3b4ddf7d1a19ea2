"""Game generation on a Ray cluster: the loop's generate stage and
training.teacher with --ray ADDRESS play their games as Ray tasks on every
node of the cluster, and only the driver writes game files.

Design
------
What is sent. The driver connects to the cluster and puts the network file
(its bytes, as read from RUN/networks/) into the object store once per
stage. A task's arguments are that object's reference, a game count and the
settings; Ray copies the network to a node once, when the node's first task
needs it. A self-play task writes the network into a private temporary
folder on its node, runs `torvex selfplay --training --games=K` there and
returns the K finished game files as bytes; a teacher task gets K game
numbers, plays them with the teacher engine and torvex-makerecords on its
node, and returns (number, positions, bytes) per game. Nodes need Ray, the
engine (or teacher and torvex-makerecords) and this repository at the same
paths as the driver; the tasks import training.* from there (PYTHONPATH of
the job's runtime environment).

What is idempotent. A task writes nothing outside its temporary folder, so
running it twice, or half and then again, changes nothing but the games it
returns. Only the driver writes into the run folder: it checks every game
(it must read back whole as training records), writes it to a hidden
temporary file, fsyncs it and renames it to the next free number (self-play)
or to its game number (teacher). Names are assigned by the driver alone and
the directory only ever holds complete files, so a file can be neither cut
short nor written twice, and a restarted stage counts the files and plays
only the rest, exactly as without Ray.

Failures.
  - A worker process or a whole node dies: its tasks' results never reach
    the driver; Ray runs those tasks again on the nodes left (max_retries),
    from the start. Lost: the unfinished games of the tasks that ran there,
    at most K per task. A task whose engine fails on its own (bad option,
    missing engine) is not retried: the driver stops with its message.
  - The driver dies (the loop is killed): the job's tasks are killed with it
    (Ray ties a task to its owner); the files written so far are complete,
    and the restarted loop plays the missing games. Temporary folders of
    killed tasks stay in the nodes' TMPDIR.
  - The head node dies: the cluster is gone and the stage fails with Ray's
    error; the loop restarts where it was once there is a cluster again.
  Enough games are always in flight to reach the target; when it is
  reached, the tasks still running are cancelled and their games dropped.
  Tasks are spread over the nodes (Ray's SPREAD strategy), so a node's
  death costs a share of the tasks, not all of them.

Limits. Each game crosses the object store once (2-50 kB gzipped) and is
decompressed, checked, written and fsynced by the driver on one core: about
a hundred games per second (training/scale_benchmark.py prints the rate;
110/s measured here), some 400,000 games per hour, far above what self-play
on hundreds of cores produces (about 600 games/hour per core at 16 visits
with a 6x64 network, fewer at real visit counts). The object store holds
one copy of the network per node (a 6x64 network: 4.6 MB; a 20x256 one
roughly 50-100 MB) plus the games in flight. K trades the work lost to a
dying node against the cost of starting the engine and loading the network
for each task.
"""
from __future__ import annotations

import os
import shutil
import subprocess
import sys
import tempfile
from collections import Counter
from pathlib import Path
from typing import Any, Callable, Optional, Sequence
from urllib.parse import urlsplit

from training.generate import GAME_PREFIX, SelfPlaySettings, game_name, valid_games
from training.reader import RecordError, read_records

REPO = Path(__file__).resolve().parent.parent
# Attempts after the first when a task's worker or node dies.
TASK_RETRIES = 5
LOOPBACK_PREFIX = "127."
# How Ray places the tasks: spread over the nodes.
SCHEDULING = "SPREAD"


class ClusterError(RuntimeError):
    """Ray is missing, the cluster cannot be reached, or a task failed."""


def require_ray() -> Any:
    """The ray module, or ClusterError saying how to get it."""
    try:
        import ray
    except ImportError as error:
        raise ClusterError(
            f"--ray needs the Python package ray, which {sys.executable} cannot import "
            f"({error}): scripts/install-deps.sh installs it into .venv/; run the "
            f"module with .venv/bin/python") from None
    return ray


def connect(address: str) -> Any:
    """Connects this process to the cluster once; returns the ray module."""
    ray = require_ray()
    if ray.is_initialized():
        return ray
    host = urlsplit(f"//{address}").hostname or ""
    options: dict[str, Any] = {}
    if host.startswith(LOOPBACK_PREFIX):
        # A cluster on this machine's loopback: the driver belongs to the
        # node at that address (Ray would otherwise look for one at the
        # machine's routable address).
        options["_node_ip_address"] = host
    try:
        ray.init(address=address, log_to_driver=False,
                 runtime_env={"env_vars": {"PYTHONPATH": str(REPO)}}, **options)
    except Exception as error:  # Ray raises several types for this.
        raise ClusterError(f"cannot connect to the Ray cluster at {address}: {error}") from error
    return ray


def node_count() -> int:
    ray = require_ray()
    return sum(1 for node in ray.nodes() if node.get("Alive"))


def _node_id() -> str:
    import ray
    return ray.get_runtime_context().get_node_id()


def write_game(data: bytes, destination: Path) -> Optional[int]:
    """Writes a game so that `destination` appears only complete and valid.
    Returns its positions, or None (and writes nothing) when the bytes do
    not read back as training records."""
    temp = destination.with_name(f".{destination.name}.tmp")
    with open(temp, "wb") as out:
        out.write(data)
        out.flush()
        os.fsync(out.fileno())
    try:
        positions = len(read_records(temp))
    except RecordError as error:
        print(f"generate: dropping a game for {destination.name}: {error}", file=sys.stderr)
        temp.unlink()
        return None
    os.replace(temp, destination)
    return positions


def remove_temporary_files(folder: Path) -> None:
    """What a killed driver left half-written."""
    if folder.is_dir():
        for path in folder.glob(f".{GAME_PREFIX}*.tmp"):
            path.unlink()


# ---- self-play ----

def selfplay_task(engine: str, network: bytes, games: int, visits: int, parallelism: int,
                  extra_args: Sequence[str]) -> tuple[str, list[bytes]]:
    """Runs on a node: `games` self-play games, returned as file contents,
    with the id of the node that played them."""
    from training.generate import die_with_parent

    if not os.access(engine, os.X_OK):
        raise ClusterError(f"no engine at {engine} on this node")
    with tempfile.TemporaryDirectory(prefix="torvex-selfplay-") as work:
        folder = Path(work)
        weights = folder / "network.pb.gz"
        weights.write_bytes(network)
        # The engine writes its games next to the program it was started as.
        program = folder / "torvex"
        program.symlink_to(engine)
        command = [str(program), "selfplay", "--training", f"--games={games}",
                   f"--weights={weights}", f"--visits={visits}",
                   f"--parallelism={parallelism}", *extra_args]
        process = subprocess.run(command, cwd=folder, capture_output=True, text=True,
                                 preexec_fn=die_with_parent)
        found = []
        for line in process.stdout.splitlines():
            words = line.split()
            if len(words) >= 3 and words[:2] == ["gameready", "trainingfile"]:
                found.append((folder / words[2]).read_bytes())
        if process.returncode != 0 or len(found) < games:
            raise ClusterError(f"torvex selfplay on this node exited with status "
                               f"{process.returncode} after {len(found)} of {games} games: "
                               f"{process.stderr.strip()[-500:]}")
    return _node_id(), found


def _run_tasks(submit: Callable[[], Optional[Any]], consume: Callable[[Any], bool],
               wanted: Callable[[], int], games_per_cpu: float) -> None:
    """The driver's loop: keeps up to `wanted()` games in flight, but no more
    than two rounds of tasks for the cluster's CPUs (the cluster may grow or
    shrink meanwhile), hands each finished result to `consume` (True: done)
    and cancels what is still running at the end."""
    ray = require_ray()
    pending: dict[Any, int] = {}
    try:
        while True:
            cpus = max(1.0, ray.cluster_resources().get("CPU", 1.0))
            cap = max(1, int(2 * cpus * games_per_cpu))
            while sum(pending.values()) < min(wanted(), cap):
                task = submit()
                if task is None:
                    break
                ref, games = task
                pending[ref] = games
            if not pending:
                return
            ready, _ = ray.wait(list(pending), num_returns=1)
            ref = ready[0]
            pending.pop(ref)
            try:
                result = ray.get(ref)
            except ray.exceptions.RayTaskError as error:
                raise ClusterError(f"a game task failed: {error}") from error
            except ray.exceptions.RayError as error:
                raise ClusterError(f"a game task was lost {TASK_RETRIES + 1} times: "
                                   f"{error}") from error
            if consume(result):
                return
    finally:
        for ref in pending:
            ray.cancel(ref, force=True)


def selfplay_games(address: str, settings: SelfPlaySettings, out: Path, target: int,
                   games_per_task: int = 4, cpus_per_task: float = 1.0,
                   report: Callable[[int], None] = lambda count: None) -> Counter:
    """Plays games on the cluster until `out` holds `target` valid game
    files; returns the games this call wrote per node id."""
    ray = connect(address)
    out.mkdir(parents=True, exist_ok=True)
    remove_temporary_files(out)
    have = len(valid_games(out))
    by_node: Counter = Counter()
    if have >= target:
        return by_node
    network = ray.put(Path(settings.weights).read_bytes())
    task = ray.remote(num_cpus=cpus_per_task, max_retries=TASK_RETRIES,
                      retry_exceptions=False, scheduling_strategy=SCHEDULING)(selfplay_task)
    engine = str(Path(settings.engine).resolve())

    def submit() -> tuple[Any, int]:
        games = max(1, min(games_per_task, target - have))
        return task.remote(engine, network, games, settings.visits, settings.parallelism,
                           list(settings.extra_args)), games

    def consume(result: tuple[str, list[bytes]]) -> bool:
        nonlocal have
        node, games = result
        for data in games:
            if have >= target:
                break
            if write_game(data, out / game_name(have)) is not None:
                have += 1
                by_node[node] += 1
                report(have)
        return have >= target

    _run_tasks(submit, consume, lambda: target - have, games_per_task / cpus_per_task)
    return by_node


# ---- teacher games ----

def teacher_task(settings: Any, numbers: Sequence[int], makerecords: str,
                 seed: int) -> tuple[str, list[tuple[int, int, Optional[bytes]]]]:
    """Runs on a node: the teacher games with these numbers, as
    (number, positions, file contents or None for a game without a
    position)."""
    from training.teacher import TeacherSeat, write_training_file

    results = []
    seat = TeacherSeat(settings)
    try:
        with tempfile.TemporaryDirectory(prefix="torvex-teacher-") as work:
            for number in numbers:
                game = seat.play(number, seed)
                count, staged = write_training_file(makerecords, game, Path(work),
                                                    settings.value_scale_cp)
                results.append((number, count, None if staged is None else staged.read_bytes()))
    finally:
        seat.close()
    return _node_id(), results


def teacher_games(address: str, out_dir: Path, settings: Any, games: Optional[int],
                  positions: Optional[int], seed: int, makerecords: str,
                  games_per_task: int = 2,
                  report: Callable[[int, int], None] = lambda games, positions: None
                  ) -> tuple[int, int]:
    """training.teacher's generate() on the cluster: the same game numbers,
    seeds and files; a position target is met exactly (the game that
    reaches it is cut). Returns (games, positions) written by this call."""
    from training.teacher import existing_games, publish_game

    ray = connect(address)
    done = existing_games(out_dir)
    have = sum(done.values())
    remove_temporary_files(out_dir)
    staging = out_dir / ".part-driver"
    shutil.rmtree(staging, ignore_errors=True)
    staging.mkdir()
    task = ray.remote(num_cpus=1, max_retries=TASK_RETRIES, retry_exceptions=False,
                      scheduling_strategy=SCHEDULING)(teacher_task)
    todo = (n for n in range(games if games is not None else sys.maxsize) if n not in done)
    played = new_positions = 0

    def missing_positions() -> Optional[int]:
        return None if positions is None else max(positions - have - new_positions, 0)

    def wanted() -> int:
        return 0 if missing_positions() == 0 else sys.maxsize

    def submit() -> Optional[tuple[Any, int]]:
        numbers = [n for _, n in zip(range(games_per_task), todo)]
        if not numbers:
            return None
        return task.remote(settings, numbers, makerecords, seed), len(numbers)

    def consume(result: tuple[str, list]) -> bool:
        nonlocal played, new_positions
        for number, count, data in result[1]:
            if missing_positions() == 0:
                break
            played += 1
            if data is not None:
                staged = staging / game_name(number)
                count = write_game(data, staged)
                if count is None:
                    continue  # Reported; the number is played again next run.
                new_positions += publish_game(staged, out_dir, number, count,
                                              missing_positions())
            report(played, new_positions)
        return missing_positions() == 0

    try:
        _run_tasks(submit, consume, wanted, games_per_task)
    finally:
        shutil.rmtree(staging, ignore_errors=True)
    return played, new_positions
