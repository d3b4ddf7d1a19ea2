"""The build directory with the engine, for the match tool's tests."""
from __future__ import annotations

import os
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
