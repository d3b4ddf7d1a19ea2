#!/usr/bin/env python3
"""Installs the build into a temporary prefix, moves the prefix away from the
build and source trees, and checks that the installed engine works on its own:
--version names the version and commit, a UCI session finds the installed
network (started by path and through PATH, from an unrelated folder), and
python-chess plays a short game with it, directly over UCI and through
PolyGlot's xboard adapter when PolyGlot is installed.

Usage: installed_engine_test.py --build-dir build --source-dir . [--cmake cmake]
Exit status: 0 passed, 1 failed, 77 skipped (python-chess missing).
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

try:
    import chess
    import chess.engine
except ImportError:
    print("SKIP: python-chess is not installed")
    sys.exit(77)

POLYGLOT = "/usr/games/polyglot"
GAME_PLIES = 16
NODES_PER_MOVE = 20
VERSION_LINE = re.compile(
    r"^Torvex v\d+\.\d+\.\d+(-\S+)? \(commit ([0-9a-f]{12}(-dirty)?|unknown), "
    r"built .+\)$")


def fail(message):
    print("FAIL: " + message)
    sys.exit(1)


def install(cmake, build_dir, directory):
    """Installs into directory/stage, then moves it to directory/moved so that
    nothing can depend on the path it was installed to."""
    stage = os.path.join(directory, "stage")
    subprocess.run([cmake, "--install", build_dir, "--prefix", stage],
                   check=True, stdout=subprocess.DEVNULL)
    moved = os.path.join(directory, "moved")
    shutil.move(stage, moved)
    return moved


def uci_session(command, cwd, env=None):
    """Runs a short search, waiting for its best move before quitting;
    returns (standard output, standard error)."""
    process = subprocess.Popen(command, stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               text=True, cwd=cwd, env=env)
    process.stdin.write("uci\nisready\nposition startpos\ngo nodes 30\n")
    process.stdin.flush()
    output = []
    for line in process.stdout:
        output.append(line)
        if line.startswith("bestmove"):
            break
    stdout, stderr = process.communicate("quit\n", timeout=120)
    output = "".join(output) + stdout
    if "bestmove" not in output:
        fail("no bestmove from %s:\n%s\n%s" % (command, output, stderr))
    return output, stderr


def check_discovery(stderr, prefix, networks):
    expected = ["Found pb network file: " +
                os.path.join(prefix, "share", "torvex", "networks", name)
                for name in networks]
    if not any(line in stderr.splitlines() for line in expected):
        fail("the installed network was not found; expected one of %s in:\n%s"
             % (expected, stderr))


def play(engine, plies):
    """Plays the engine against itself from the start; every move must be
    legal (python-chess refuses an illegal one)."""
    board = chess.Board()
    while not board.is_game_over(claim_draw=True) and board.ply() < plies:
        move = engine.play(board, chess.engine.Limit(nodes=NODES_PER_MOVE)).move
        if move not in board.legal_moves:
            fail("illegal move %s in %s" % (move, board.fen()))
        board.push(move)
    return board.ply()


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--build-dir", required=True,
                        help="the build directory to install from")
    parser.add_argument("--source-dir", required=True,
                        help="the source tree, whose networks/ are shipped")
    parser.add_argument("--cmake", default="cmake",
                        help="the cmake program that installs (default: cmake)")
    args = parser.parse_args()

    networks = [name for name in os.listdir(
        os.path.join(args.source_dir, "networks")) if name.endswith(".pb.gz")]
    if not networks:
        print("SKIP: no shipped network in networks/")
        sys.exit(77)

    with tempfile.TemporaryDirectory() as directory:
        prefix = install(args.cmake, args.build_dir, directory)
        engine = os.path.join(prefix, "bin", "torvex")
        elsewhere = os.path.join(directory, "elsewhere")
        os.mkdir(elsewhere)

        version = subprocess.run([engine, "--version"], capture_output=True,
                                 text=True, check=True).stdout.strip()
        if not VERSION_LINE.match(version):
            fail("unexpected --version output: %r" % version)

        _, stderr = uci_session([engine], cwd=elsewhere)
        check_discovery(stderr, prefix, networks)

        env = dict(os.environ)
        env["PATH"] = os.path.join(prefix, "bin") + os.pathsep + env["PATH"]
        _, stderr = uci_session(["torvex"], cwd=elsewhere, env=env)
        check_discovery(stderr, prefix, networks)

        with chess.engine.SimpleEngine.popen_uci(
                [engine, "--backend-opts=threads=2"], cwd=elsewhere,
                stderr=subprocess.DEVNULL) as uci:
            plies = play(uci, GAME_PLIES)
        print("python-chess over UCI: %d plies" % plies)

        if not os.access(POLYGLOT, os.X_OK):
            print("PolyGlot is not installed (%s): its game is skipped"
                  % POLYGLOT)
        else:
            ini = os.path.join(elsewhere, "torvex.ini")
            with open(ini, "w") as out:
                out.write("[PolyGlot]\nEngineCommand = %s --backend-opts="
                          "threads=2\nEngineDir = %s\nBook = false\n"
                          "[Engine]\n" % (engine, elsewhere))
            with chess.engine.SimpleEngine.popen_xboard(
                    [POLYGLOT, ini], cwd=elsewhere,
                    stderr=subprocess.DEVNULL) as xboard:
                plies = play(xboard, GAME_PLIES)
            print("python-chess through PolyGlot: %d plies" % plies)
    print("PASS")


if __name__ == "__main__":
    main()
