"""Shared fixtures: the build directory with the engine's tools, and a small
set of teacher games made once per test session."""
from __future__ import annotations

import os
import shutil
import subprocess
from pathlib import Path

import pytest

REPO_ROOT = Path(__file__).resolve().parents[2]


def pytest_addoption(parser: pytest.Parser) -> None:
    parser.addoption("--build-dir", default=os.environ.get("TORVEX_BUILD_DIR",
                                                           str(REPO_ROOT / "build")),
                     help="build directory holding torvex-makerecords and torvex-evalplanes")


@pytest.fixture(scope="session")
def build_dir(request: pytest.FixtureRequest) -> Path:
    return Path(request.config.getoption("--build-dir"))


def _tool(build_dir: Path, name: str) -> Path:
    path = build_dir / name
    if not os.access(path, os.X_OK):
        pytest.skip(f"{name} not built in {build_dir}")
    return path


@pytest.fixture(scope="session")
def makerecords(build_dir: Path) -> Path:
    return _tool(build_dir, "torvex-makerecords")


@pytest.fixture(scope="session")
def evalplanes(build_dir: Path) -> Path:
    return _tool(build_dir, "torvex-evalplanes")


@pytest.fixture(scope="session")
def makenet(build_dir: Path) -> Path:
    return _tool(build_dir, "torvex-makenet")


@pytest.fixture(scope="session")
def start_network(tmp_path_factory: pytest.TempPathFactory, makenet: Path,
                  build_dir: Path) -> Path:
    """A random 2x16 network, for runs of the engine at a tiny scale."""
    if not os.access(build_dir / "torvex", os.X_OK):
        pytest.skip(f"torvex not built in {build_dir}")
    path = tmp_path_factory.mktemp("start") / "net-2x16.pb.gz"
    subprocess.run([str(makenet), f"--out={path}", "--blocks=2", "--filters=16"], check=True,
                   stdout=subprocess.DEVNULL)
    return path


TEACHER = "/usr/games/stockfish"


@pytest.fixture(scope="session")
def teacher() -> str:
    if shutil.which(TEACHER) is None:
        pytest.skip(f"no teacher engine at {TEACHER} (Debian package stockfish)")
    return TEACHER


@pytest.fixture(scope="session")
def teacher_games(tmp_path_factory: pytest.TempPathFactory, teacher: str,
                  makerecords: Path) -> Path:
    """About 3,000 positions of teacher games (low node budget: quick)."""
    from training.teacher import TeacherSettings, generate
    out = tmp_path_factory.mktemp("teacher")
    settings = TeacherSettings(engine=teacher, nodes=400, multipv=6)
    generate(out, settings, games=40, positions=None, workers=4, seed=7,
             makerecords=str(makerecords), progress=False)
    return out


def run_tool(*args: object) -> subprocess.CompletedProcess:
    return subprocess.run([str(a) for a in args], capture_output=True, text=True, timeout=120,
                          cwd=REPO_ROOT)
