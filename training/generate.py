"""The loop's generate stage: self-play games of the current best network,
written as training files into RUN/games/gen-NNNN/, optionally mixed with
teacher games (training.teacher) in RUN/games/gen-NNNN-teacher/.

The engine (`torvex selfplay --training`) writes each game into a folder
next to the program; the stage starts it through a symbolic link in a
scratch folder of the run, so that folder is "next to the program". Each
finished game the engine announces ("gameready trainingfile PATH") is read
back whole and then renamed to the next free game number, so the game
folder only ever holds complete, valid files and a restart continues from
their count. The scratch folder is emptied before every attempt: what a
killed attempt left there is never counted.
"""
from __future__ import annotations

import ctypes
import os
import shutil
import signal
import subprocess
import sys
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable, Sequence

from training.reader import RecordError, read_records

GAME_PREFIX = "game_"


def die_with_parent() -> None:
    """Run in a child before exec (Linux): the child is killed when the
    process that started it dies, so a loop killed with SIGKILL leaves no
    engine writing into its run folder."""
    libc = ctypes.CDLL(None, use_errno=True)
    PR_SET_PDEATHSIG = 1
    libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


def stop_engine(process: subprocess.Popen) -> None:
    """Ends an engine that is still running: SIGTERM (self-play then drops
    the games in hand and finishes a file being written), SIGKILL after 30 s."""
    if process.poll() is None:
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def valid_games(folder: Path) -> list[Path]:
    """The game files of a folder, by number."""
    if not folder.is_dir():
        return []
    return sorted(p for p in folder.iterdir()
                  if p.name.startswith(GAME_PREFIX) and p.name.endswith(".gz"))


def game_name(number: int) -> str:
    return f"{GAME_PREFIX}{number:06d}.gz"


def reads_back_whole(path: Path) -> bool:
    try:
        read_records(path)
        return True
    except RecordError as error:
        print(f"generate: dropping {path}: {error}", file=sys.stderr)
        return False


@dataclass
class SelfPlaySettings:
    engine: Path
    weights: Path
    visits: int = 200
    parallelism: int = 8
    extra_args: Sequence[str] = field(default_factory=tuple)


def selfplay_games(settings: SelfPlaySettings, out: Path, scratch: Path, target: int,
                   report: Callable[[int], None] = lambda count: None) -> int:
    """Plays games until `out` holds `target` valid game files; returns the
    number of games this call added."""
    out.mkdir(parents=True, exist_ok=True)
    have = len(valid_games(out))
    added = 0
    while have < target:
        shutil.rmtree(scratch, ignore_errors=True)
        scratch.mkdir(parents=True)
        program = scratch / "torvex"
        program.symlink_to(Path(settings.engine).resolve())
        command = [str(program), "selfplay", "--training", f"--games={target - have}",
                   f"--weights={Path(settings.weights).resolve()}",
                   f"--visits={settings.visits}", f"--parallelism={settings.parallelism}",
                   *settings.extra_args]
        process = subprocess.Popen(command, cwd=scratch, stdout=subprocess.PIPE,
                                   stderr=subprocess.DEVNULL, text=True,
                                   preexec_fn=die_with_parent)
        announced = 0
        try:
            for line in process.stdout:
                words = line.split()
                if len(words) < 3 or words[:2] != ["gameready", "trainingfile"]:
                    continue
                announced += 1
                written = scratch / words[2]
                if have < target and reads_back_whole(written):
                    os.replace(written, out / game_name(have))
                    have += 1
                    added += 1
                    report(have)
                if have >= target:
                    break
        finally:
            stop_engine(process)
        if have < target and process.returncode not in (0, -signal.SIGTERM):
            raise RuntimeError(f"torvex selfplay failed (exit status {process.returncode}): "
                               + " ".join(command))
        if have < target and announced == 0:
            raise RuntimeError("torvex selfplay finished without a game: " + " ".join(command))
    shutil.rmtree(scratch, ignore_errors=True)
    return added


def teacher_games(out: Path, games: int, makerecords: Path, workers: int,
                  seed: int, extra_args: Sequence[str] = ()) -> None:
    """Teacher games 0..games-1 in `out`; training.teacher resumes on its
    own, counting only files that read back whole."""
    if games <= 0:
        return
    command = [sys.executable, "-m", "training.teacher", "--out", str(out),
               "--games", str(games), "--makerecords", str(makerecords),
               "--workers", str(workers), "--seed", str(seed), *extra_args]
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL,
                   cwd=Path(__file__).resolve().parent.parent, preexec_fn=die_with_parent)


def games_per_hour(games: int, seconds: float) -> float:
    return games * 3600.0 / seconds if seconds > 0 else 0.0


def window_folders(games_root: Path, generation: int, window_games: int) -> list[Path]:
    """The game folders of the most recent generations up to `generation`,
    newest first, until they hold at least `window_games` games (all of them
    when there are fewer)."""
    folders: list[Path] = []
    total = 0
    for number in range(generation, 0, -1):
        for folder in (games_root / f"gen-{number:04d}", games_root / f"gen-{number:04d}-teacher"):
            count = len(valid_games(folder))
            if count:
                folders.append(folder)
                total += count
        if total >= window_games:
            break
    return folders

