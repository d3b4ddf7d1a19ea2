"""The training loop's state in its run folder, and the file operations every
stage uses to make what it writes appear whole or not at all.

RUN/state.json holds the whole state of a run: the generation in progress,
the stage it is in, the current best network and one entry per finished
generation. It is rewritten by atomic rename after every step, so a loop
killed at any moment restarts from the last step it completed.
"""
from __future__ import annotations

import json
import os
import shutil
from dataclasses import asdict, dataclass, field
from pathlib import Path
from typing import Any, Optional

STATE_NAME = "state.json"
STATE_VERSION = 1
# The stages of one generation, in order.
STAGES = ("generate", "train", "gate", "promote")


class RunError(RuntimeError):
    """A run folder that cannot be used; the message says why."""


def atomic_write_text(path: Path, text: str) -> None:
    """Writes `text` to a temporary file beside `path`, flushes it to disk,
    then renames it over `path`: a reader sees the old or the new content."""
    path = Path(path)
    temp = path.with_name(f".{path.name}.tmp{os.getpid()}")
    with open(temp, "w") as out:
        out.write(text)
        out.flush()
        os.fsync(out.fileno())
    os.replace(temp, path)


def atomic_copy(source: Path, destination: Path) -> None:
    """Copies a file so that `destination` appears only when complete."""
    destination = Path(destination)
    temp = destination.with_name(f".{destination.name}.tmp{os.getpid()}")
    shutil.copyfile(source, temp)
    with open(temp, "rb+") as out:
        os.fsync(out.fileno())
    os.replace(temp, destination)


@dataclass
class Generation:
    """What one finished generation left: its games, its candidate network,
    the training figures and the gate's verdict."""
    number: int
    games: int
    candidate: str
    promoted: bool
    gate: dict[str, Any]
    train: dict[str, float]


@dataclass
class RunState:
    generation: int = 1
    stage: str = STAGES[0]
    # Relative to the run folder, like every path stored here.
    best: str = ""
    history: list[Generation] = field(default_factory=list)
    version: int = STATE_VERSION

    def advance(self, stage: Optional[str] = None) -> None:
        """The next stage (or `stage`); after the last, the next generation."""
        if stage is not None:
            self.stage = stage
            return
        index = STAGES.index(self.stage)
        if index + 1 < len(STAGES):
            self.stage = STAGES[index + 1]
        else:
            self.generation += 1
            self.stage = STAGES[0]


def load_state(run: Path) -> Optional[RunState]:
    """The saved state, or None for a run folder without one."""
    path = Path(run) / STATE_NAME
    if not path.exists():
        return None
    try:
        data = json.loads(path.read_text())
        if not isinstance(data, dict):
            raise ValueError("not a JSON object")
        if data.get("version") != STATE_VERSION:
            raise RunError(f"{path}: state version {data.get('version')}, "
                           f"this loop reads version {STATE_VERSION}")
        history = [Generation(**entry) for entry in data.pop("history", [])]
        state = RunState(**data, history=history)
    except (ValueError, TypeError) as error:
        raise RunError(f"{path}: not a state file of the training loop ({error})") from error
    if state.stage not in STAGES:
        raise RunError(f"{path}: unknown stage {state.stage!r}")
    return state


def save_state(run: Path, state: RunState) -> None:
    atomic_write_text(Path(run) / STATE_NAME, json.dumps(asdict(state), indent=1) + "\n")
