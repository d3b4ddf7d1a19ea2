"""The generate stage on a Ray cluster that the test starts itself: two
nodes on the loopback network, two CPUs each. Games spread over both nodes;
a node killed mid-run costs only its unfinished games; teacher games run as
tasks too; without --ray, Ray is not imported at all.

Runs under .venv/bin/python (ctest picks it when it exists); skips, saying
why, where Ray cannot be imported."""
from __future__ import annotations

import hashlib
import importlib
import os
import subprocess
import sys
import time
from pathlib import Path
from typing import Iterator

import numpy as np
import pytest

from training import generate
from training.reader import read_records
from training.run_state import RunState

REPO = Path(__file__).resolve().parents[2]


def require_ray() -> None:
    try:
        importlib.import_module("ray")
    except ImportError as error:
        pytest.skip(f"Ray is not importable by {sys.executable} ({error}): "
                    "scripts/install-deps.sh installs it into .venv/, and ctest runs this "
                    "module with .venv/bin/python when that exists as cmake configures")


@pytest.fixture(scope="module")
def cluster(tmp_path_factory: pytest.TempPathFactory) -> Iterator[object]:
    require_ray()
    import ray
    from training.local_cluster import LocalCluster

    nodes = LocalCluster(tmp_path_factory.mktemp("cluster"), cpus=[2, 2])
    saved = dict(os.environ)
    try:
        nodes.start()
        os.environ.update(nodes.environment())
        yield nodes
    finally:
        ray.shutdown()
        nodes.stop()
        os.environ.clear()
        os.environ.update(saved)


def expect_games(folder: Path, count: int) -> None:
    """Exactly game_000000 .. count-1, each whole, no two alike."""
    names = sorted(p.name for p in folder.iterdir())
    assert names == [generate.game_name(i) for i in range(count)]
    digests = set()
    for name in names:
        assert len(read_records(folder / name)) > 0
        digests.add(hashlib.sha256(read_records(folder / name).tobytes()).hexdigest())
    assert len(digests) == count, "a game was written twice"


def test_loop_generate_stage_spreads_games_over_both_nodes(
        cluster, tmp_path: Path, start_network: Path, build_dir: Path,
        capsys: pytest.CaptureFixture) -> None:
    from training import loop

    run = tmp_path / "run"
    (run / "networks").mkdir(parents=True)
    best = run / "networks" / "gen-0000.pb.gz"
    best.write_bytes(start_network.read_bytes())
    settings = loop.LoopSettings(run=run, network=None, build_dir=build_dir, games=12,
                                 visits=4, parallelism=2, ray=cluster.address,
                                 games_per_task=2)
    loop.generate(settings, RunState(best="networks/gen-0000.pb.gz"))
    out = capsys.readouterr().out
    expect_games(run / "games" / "gen-0001", 12)
    line = next(line for line in out.splitlines() if "games by node" in line)
    counts = [int(word) for word in line.split("games by node")[1].replace(",", " ").split()[1::2]]
    assert len(counts) == 2 and sum(counts) == 12 and min(counts) > 0, line
    assert not (run / "scratch").exists(), "Ray games went through the local scratch folder"


@pytest.mark.parametrize("target", [("--games", 3), ("--positions", 50)])
def test_teacher_games_as_ray_tasks_meet_their_target(cluster, tmp_path: Path, teacher: str,
                                                      makerecords: Path, target) -> None:
    from training import teacher as teacher_module

    out = tmp_path / "teacher"
    argv = ["--out", str(out), target[0], str(target[1]), "--engine", teacher,
            "--nodes", "100", "--multipv", "3", "--max-plies", "40",
            "--makerecords", str(makerecords), "--ray", cluster.address,
            "--games-per-task", "1", "--seed", "5", "--value-scale-cp", "120"]
    assert teacher_module.main(argv) == 0
    names = sorted(p.name for p in out.iterdir())
    counts = [len(read_records(out / name)) for name in names]
    assert all(0 < count <= 40 for count in counts)
    if target[0] == "--games":
        assert names == [f"game_{n:06d}.gz" for n in range(3)]
        # The same games played here without Ray: the same records, value
        # targets (converted with --value-scale-cp) included.
        local = tmp_path / "local"
        cut = argv.index("--ray")
        assert teacher_module.main(argv[:cut] + argv[cut + 4:] + ["--out", str(local)]) == 0
        for name in names:
            assert np.array_equal(read_records(out / name), read_records(local / name)), name
    else:
        assert sum(counts) == 50, "the position target was not met exactly"
    # A second run finds the target met and plays nothing.
    assert teacher_module.main(argv) == 0
    assert sorted(p.name for p in out.iterdir()) == names


@pytest.mark.parametrize("damage", ["none", "cut short", "garbage", "empty"])
def test_the_driver_writes_only_games_that_read_back_whole(
        damage: str, tmp_path: Path, start_network: Path, build_dir: Path) -> None:
    from training import ray_games

    settings = generate.SelfPlaySettings(build_dir / "torvex", start_network, visits=2,
                                         parallelism=1)
    generate.selfplay_games(settings, tmp_path / "made", tmp_path / "scratch", 1)
    data = (tmp_path / "made" / generate.game_name(0)).read_bytes()
    data = {"none": data, "cut short": data[:len(data) // 2], "garbage": b"\x1f\x8bxyz" * 50,
            "empty": b""}[damage]
    out = tmp_path / "out"
    out.mkdir()
    positions = ray_games.write_game(data, out / generate.game_name(0))
    if damage == "none":
        assert positions == len(read_records(out / generate.game_name(0))) > 0
        assert [p.name for p in out.iterdir()] == [generate.game_name(0)]
    else:
        assert positions is None
        assert list(out.iterdir()) == [], "a damaged game left a file"


def test_without_ray_option_ray_is_never_imported(tmp_path: Path, start_network: Path,
                                                  build_dir: Path) -> None:
    require_ray()  # Only meaningful where Ray could be imported.
    script = f"""
import sys
from pathlib import Path
from training import loop, teacher
from training.run_state import RunState
s = loop.parse_args(["--dir", {str(tmp_path)!r}, "--build-dir", {str(build_dir)!r},
                     "--games", "2", "--visits", "2", "--parallelism", "2"])
(s.run / "networks").mkdir(parents=True)
(s.run / "networks" / "n.pb.gz").write_bytes(Path({str(start_network)!r}).read_bytes())
loop.generate(s, RunState(best="networks/n.pb.gz"))
print("ray" in sys.modules)
"""
    result = subprocess.run([sys.executable, "-c", script], cwd=REPO, capture_output=True,
                            text=True, timeout=300)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip().splitlines()[-1] == "False"
    assert len(generate.valid_games(tmp_path / "games" / "gen-0001")) == 2


# Kills a node of the shared cluster: keep it last in this module.
def test_a_node_killed_mid_run_costs_no_file(cluster, tmp_path: Path, start_network: Path,
                                             build_dir: Path) -> None:
    from training import ray_games

    settings = generate.SelfPlaySettings(build_dir / "torvex", start_network, visits=4,
                                         parallelism=2)
    target, kill_at = 16, 4
    seen = []

    def report(count: int) -> None:
        seen.append(count)
        if count == kill_at:
            cluster.kill_node(1)

    out = tmp_path / "games"
    by_node = ray_games.selfplay_games(cluster.address, settings, out, target,
                                       games_per_task=2, report=report)
    assert seen == list(range(1, target + 1))
    # The head marks a killed node dead only when its heartbeats are
    # overdue, which may come after the stage has finished.
    deadline = time.monotonic() + 60
    while ray_games.node_count() != 1 and time.monotonic() < deadline:
        time.sleep(0.5)
    assert ray_games.node_count() == 1, "the second node was not killed"
    assert sum(by_node.values()) == target
    expect_games(out, target)
    assert not list(out.glob(".*")), "a temporary file was left behind"
