#!/usr/bin/env python3
"""Runs the README's python-chess example as it stands, with this build's
engine and a short time control set in place of the README's, and checks
that it plays one game to its end by the rules, printing every move.

Usage: readme_python_example_test.py --readme README.md --engine build/torvex
Exit status: 0 passed, 1 failed, 77 skipped (python-chess missing).
"""

import argparse
import re
import subprocess
import sys
import tempfile

try:
    import chess
except ImportError:
    print("SKIP: python-chess is not installed")
    sys.exit(77)

# Short enough for the test suite, long enough that the engine, which keeps
# a 200 ms reserve per move, never loses on time.
SHORT_TIME_CONTROL = "BASE, INC = 8.0, 0.1"
MOVE_LINE = re.compile(r"^\s*(\d+)\. (\S+)\s+(-?\d+\.\d) s left$")
RESULT_LINE = re.compile(r"^(1-0|0-1|1/2-1/2) after \d+ s$")


def fail(message):
    print("FAIL:", message)
    sys.exit(1)


def example_from_readme(path):
    """The first python block of the README: the python-chess game."""
    text = open(path, encoding="utf-8").read()
    blocks = re.findall(r"```python\n(.*?)```", text, re.DOTALL)
    if not blocks:
        fail("no python example in " + path)
    return blocks[0]


def adapted(example, engine):
    """The example with this build's engine and the short time control."""
    if example.count('"./build/torvex"') != 1:
        fail('the example does not start "./build/torvex" exactly once')
    example = example.replace('"./build/torvex"', repr(engine))
    example, count = re.subn(r"^BASE, INC = .*$", SHORT_TIME_CONTROL, example,
                             flags=re.MULTILINE)
    if count != 1:
        fail("the example has no single 'BASE, INC = ...' line to shorten")
    return example


def check_game(output):
    lines = output.splitlines()
    if not lines:
        fail("the example printed nothing")
    board = chess.Board()
    for number, line in enumerate(lines[:-1], start=1):
        match = MOVE_LINE.match(line)
        if not match:
            fail(f"line {number} is no move line: {line!r}")
        if int(match.group(1)) != number:
            fail(f"line {number} numbers ply {match.group(1)}")
        try:
            board.push_san(match.group(2))
        except ValueError:
            fail(f"ply {number}: {match.group(2)} is not legal here")
        if float(match.group(3)) < 0:
            fail(f"ply {number}: the mover's clock ran out: {line!r}")
    result = RESULT_LINE.match(lines[-1])
    if not result:
        fail(f"the last line is no result: {lines[-1]!r}")
    if not board.is_game_over(claim_draw=True):
        fail(f"the game stopped before its end after {len(lines) - 1} plies")
    if board.result(claim_draw=True) != result.group(1):
        fail(f"printed {result.group(1)}, the rules give "
             f"{board.result(claim_draw=True)}")
    print(f"game of {len(lines) - 1} plies, {lines[-1]}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--readme", required=True, help="the README.md to read")
    parser.add_argument("--engine", required=True, help="the torvex binary")
    args = parser.parse_args()
    example = adapted(example_from_readme(args.readme), args.engine)
    with tempfile.TemporaryDirectory() as scratch:
        run = subprocess.run([sys.executable, "-c", example], cwd=scratch,
                             capture_output=True, text=True, timeout=240)
    if run.returncode != 0:
        fail(f"exit status {run.returncode}\n{run.stderr[-2000:]}")
    check_game(run.stdout)
    print("PASS")


if __name__ == "__main__":
    main()
