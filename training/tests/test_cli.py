"""The command lines of the training modules and tools/match.py: every
module answers --help with its usage, each option has a line of help and
shows one real default (none where there is none), and an interpreter
without the training packages gets a message naming the right one."""
from __future__ import annotations

import re
import shutil
import subprocess
import sys

import pytest

from training.cli import HelpFormatter, make_parser
from training.tests.conftest import REPO_ROOT, run_tool

MODULES = ["reader", "model", "weights", "teacher", "train", "benchmark"]


def _entries(help_text: str) -> dict[str, str]:
    """Each argument of a help text (its invocation) and its help."""
    entries: dict[str, str] = {}
    current = None
    in_section = False
    for line in help_text.splitlines():
        if re.match(r"^\S.*:$", line):  # "options:", "positional arguments:"
            in_section, current = True, None
        elif not in_section or not line.strip():
            current = None
        elif re.match(r"^  \S", line):
            current, _, text = line.strip().partition("  ")
            entries[current] = text.strip()
        elif current is not None:
            entries[current] = (entries[current] + " " + line.strip()).strip()
    return entries


def _check_help(help_text: str, required: list[str]) -> dict[str, str]:
    entries = _entries(help_text)
    assert entries, help_text
    for invocation, text in entries.items():
        if invocation.startswith("-h, --help"):
            continue
        assert text, f"{invocation} has no help"
        assert text.count("default:") <= 1, f"{invocation}: {text}"
        assert "(default: None)" not in text, f"{invocation}: {text}"
    for option in required:
        [text] = [t for i, t in entries.items() if i.split()[0] == option]
        assert "default" not in text, f"required {option}: {text}"
    return entries


@pytest.mark.parametrize("module, required", [
    ("reader", []), ("model", []), ("weights", []), ("teacher", ["--out"]),
    ("train", ["--data", "--out"]), ("benchmark", []),
])
def test_every_module_answers_help(module: str, required: list[str]) -> None:
    result = run_tool(sys.executable, "-m", f"training.{module}", "--help")
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith(f"usage: /usr/bin/python3 -m training.{module} ")
    _check_help(result.stdout, required)


def _python_with_chess() -> str:
    for candidate in (sys.executable, shutil.which("python3"), "/usr/bin/python3"):
        if candidate and subprocess.run([candidate, "-c", "import chess"],
                                        capture_output=True).returncode == 0:
            return candidate
    pytest.skip("no interpreter with python-chess for tools/match.py (pip install chess)")


def test_match_help_shows_the_real_defaults() -> None:
    result = run_tool(_python_with_chess(), REPO_ROOT / "tools" / "match.py", "--help")
    assert result.returncode == 0, result.stderr
    entries = _check_help(result.stdout, [])
    shown = {invocation.split()[0]: text for invocation, text in entries.items()}
    assert shown["--torvex"].endswith("(default: build/torvex)")
    assert shown["--opponent"].endswith("(default: /usr/games/stockfish)")
    assert shown["--opponent-name"].endswith("(default: Stockfish)")
    assert shown["--base"].endswith("(default: 10)")
    assert shown["--inc"].endswith("(default: 0.1)")
    assert shown["--concurrency"].endswith("(default: 1)")
    assert shown["--games"].endswith("(default: every opening twice, 60)")


@pytest.mark.parametrize("add, shown", [
    (dict(default=5, help="count"), "count (default: 5)"),
    (dict(default=None, help="a path"), "a path"),
    (dict(required=True, help="needed"), "needed"),
    (dict(default="x", required=True, help="needed"), "needed"),
    (dict(action="store_true", help="a switch"), "a switch"),
    (dict(action="append", default=[], help="again and again"), "again and again"),
    (dict(nargs=2, type=int, default=(4, 10), help="range"), "range (default: 4 10)"),
    (dict(default=0.5, help="its default is said here"), "its default is said here"),
    (dict(default="50%", help="share"), "share (default: 50%)"),
])
def test_help_shows_one_default_where_there_is_one(add: dict, shown: str) -> None:
    parser = make_parser("example", "An example.")
    parser.add_argument("--option", **add)
    assert parser.formatter_class is HelpFormatter
    entries = _entries(parser.format_help())
    [text] = [t for i, t in entries.items() if i.startswith("--option")]
    assert text == shown


@pytest.mark.parametrize("module", MODULES)
def test_an_interpreter_without_the_packages_is_told_which_to_use(module: str) -> None:
    # -S leaves out the site packages, where Debian installs torch and numpy.
    result = run_tool(sys.executable, "-S", "-m", f"training.{module}", "--help")
    assert result.returncode == 1
    assert "Traceback" not in result.stderr
    assert re.search(r"^error: Torvex's training code needs numpy, torch, .* run it with "
                     r"/usr/bin/python3", result.stderr, re.M), result.stderr


def test_importing_without_the_packages_names_the_interpreter() -> None:
    result = run_tool(sys.executable, "-S", "-c", "import training.reader")
    assert result.returncode == 1
    assert "ModuleNotFoundError: Torvex's training code needs numpy" in result.stderr
    assert "run it with /usr/bin/python3" in result.stderr
