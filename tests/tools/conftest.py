"""The build directory with the engine, an interpreter with python-chess and
a tiny network, for the match tool's tests."""
from __future__ import annotations

import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

REPO_ROOT = Path(__file__).resolve().parents[2]


def pytest_addoption(parser: pytest.Parser) -> None:
    parser.addoption("--build-dir", default=os.environ.get("TORVEX_BUILD_DIR",
                                                           str(REPO_ROOT / "build")),
                     help="build directory holding torvex and torvex-makenet")


@pytest.fixture(scope="session")
def build_dir(request: pytest.FixtureRequest) -> Path:
    return Path(request.config.getoption("--build-dir"))


@pytest.fixture(scope="session")
def chess_python() -> str:
    """An interpreter that has python-chess, which the match tool needs."""
    for candidate in (sys.executable, shutil.which("python3")):
        if candidate and subprocess.run([candidate, "-c", "import chess.engine"],
                                        capture_output=True).returncode == 0:
            return candidate
    pytest.skip("no interpreter with python-chess (pip install chess)")


@pytest.fixture
def tiny_engine(tmp_path: Path, build_dir: Path) -> tuple[Path, Path]:
    """The engine and a tiny random network, or a skip saying what is
    missing."""
    torvex, makenet = build_dir / "torvex", build_dir / "torvex-makenet"
    if not (os.access(torvex, os.X_OK) and os.access(makenet, os.X_OK)):
        pytest.skip(f"torvex and torvex-makenet not built in {build_dir}")
    net = tmp_path / "random.pb.gz"
    made = subprocess.run([str(makenet), f"--out={net}", "--blocks=1", "--filters=8"],
                          capture_output=True, text=True)
    assert made.returncode == 0, made.stderr
    return torvex, net
