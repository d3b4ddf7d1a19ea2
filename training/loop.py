"""The training loop: generations of self-play, training, gating and
promotion, run until stopped (or for --generations), all in one run folder.

    /usr/bin/python3 -m training.loop --dir RUN --network START.pb.gz

Design
------
Each generation has four stages, each its own module; this driver only
sequences them and records their results:

  generate  training.generate: `torvex selfplay --training` with the current
            best network until RUN/games/gen-NNNN/ holds --games files
            (and, with --teacher-mix F, a share F of the games from
            training.teacher in RUN/games/gen-NNNN-teacher/).
  train     training.train from the best network's weights on the newest
            game folders holding at least --window-games games; its output
            and checkpoint live in RUN/train/gen-NNNN/. When it finishes,
            the candidate is copied to RUN/networks/gen-NNNN.pb.gz.
  gate      training.gate: candidate against best in the engine's
            tournament mode, decided by SPRT; verdict in RUN/gates/.
  promote   the candidate becomes the best network if the gate passed;
            the generation's figures join the history.

What is written, and why a kill at any moment is harmless:
  - RUN/state.json is the only record of progress (generation, stage, best
    network, history); it is replaced by atomic rename after each stage,
    so it always names a stage that has not finished yet.
  - Every stage is idempotent given the files it leaves: generate counts the
    valid game files already present (files appear only by rename once they
    read back whole) and plays only the rest; train resumes from its own
    checkpoint, and a finished training run just re-exports; the gate's
    verdict file, once written, is reused instead of replaying; promotion is
    part of the same state write that leaves the promote stage, so it
    happens exactly once.
  - The engine and trainer processes die with the loop (parent-death
    signal), so nothing keeps writing into RUN after a kill. What is lost is
    at most the game in progress, the training steps since the last
    checkpoint, or the gate's games so far.

Limits: without --ray, one machine. Games arrive at the driver as lines on
the engine's standard output and one rename each, far below what the file
system takes; the trainer is one process with --train-threads threads.
With --ray ADDRESS the generate stage's games (self-play and teacher) are
Ray tasks on every node of that cluster (training.ray_games says how, and
what a dying node costs); the other stages stay on the driver's machine.
Without --ray, Ray is not even imported.
"""
from __future__ import annotations

import argparse
import csv
import math
import os
import subprocess
import sys
import time
from dataclasses import dataclass
from pathlib import Path
from typing import Optional, Sequence

try:
    from training import gate as gate_stage
    from training import generate as generate_stage
    from training.progress import plot_progress
    from training.run_state import (Generation, RunError, RunState, atomic_copy, load_state,
                                    save_state)
except ModuleNotFoundError as missing:  # torch, numpy: the wrong interpreter.
    sys.exit(f"training.loop needs {missing.name}: run it with Debian's /usr/bin/python3 "
             "after scripts/install-deps.sh")

REPO = Path(__file__).resolve().parent.parent


@dataclass
class LoopSettings:
    run: Path
    network: Optional[Path]
    build_dir: Path
    generations: int = 0  # 0: until stopped.
    games: int = 200
    visits: int = 200
    parallelism: int = 8
    teacher_mix: float = 0.0
    teacher_workers: int = 4
    window_games: int = 1000
    steps: int = 1000
    batch_size: int = 256
    train_threads: int = 4
    train_args: Sequence[str] = ()
    gate_visits: int = 200
    gate_games: int = 400
    sprt: tuple[float, float] = (0.0, 10.0)
    alpha: float = 0.05
    beta: float = 0.05
    seed: int = 1
    ray: Optional[str] = None  # Address of a Ray cluster for the generate stage.
    games_per_task: int = 4

    @property
    def engine(self) -> Path:
        return self.build_dir / "torvex"


def network_path(run: Path, generation: int) -> Path:
    return run / "networks" / f"gen-{generation:04d}.pb.gz"


def start_run(s: LoopSettings) -> RunState:
    """The saved state, or a new one with the start network copied in."""
    state = load_state(s.run)
    if state is not None:
        return state
    if s.network is None:
        raise RunError(f"{s.run} holds no run yet: --network names the start network")
    if not Path(s.network).is_file():
        raise RunError(f"start network {s.network} is not a file")
    (s.run / "networks").mkdir(parents=True, exist_ok=True)
    start = network_path(s.run, 0)
    atomic_copy(Path(s.network), start)
    state = RunState(best=str(start.relative_to(s.run)))
    save_state(s.run, state)
    return state


def generate(s: LoopSettings, state: RunState) -> None:
    g = state.generation
    teacher = round(s.games * s.teacher_mix)
    selfplay = s.games - teacher
    out = s.run / "games" / f"gen-{g:04d}"
    best = s.run / state.best
    start = time.monotonic()
    before = len(generate_stage.valid_games(out))

    def report(count: int) -> None:
        rate = generate_stage.games_per_hour(count - before, time.monotonic() - start)
        print(f"gen {g} generate: {count}/{selfplay} self-play games, {rate:.0f} games/hour",
              flush=True)

    settings = generate_stage.SelfPlaySettings(s.engine, best, s.visits, s.parallelism)
    if s.ray:
        from training import ray_games  # Imports Ray: only with --ray.
        by_node = ray_games.selfplay_games(s.ray, settings, out, selfplay, s.games_per_task,
                                           report=report)
        print(f"gen {g} generate: games by node " + (", ".join(
            f"{node[:8]} {count}" for node, count in sorted(by_node.items())) or "none"),
            flush=True)
    else:
        generate_stage.selfplay_games(settings, out, s.run / "scratch" / f"gen-{g:04d}",
                                      selfplay, report)
    if teacher:
        generate_stage.teacher_games(s.run / "games" / f"gen-{g:04d}-teacher", teacher,
                                     s.build_dir / "torvex-makerecords", s.teacher_workers,
                                     s.seed * 100003 + g,
                                     ("--ray", s.ray) if s.ray else ())
        print(f"gen {g} generate: {teacher} teacher games", flush=True)


def train(s: LoopSettings, state: RunState) -> None:
    g = state.generation
    folders = generate_stage.window_folders(s.run / "games", g, s.window_games)
    work = s.run / "train" / f"gen-{g:04d}"
    work.mkdir(parents=True, exist_ok=True)
    out = work / "candidate.pb.gz"
    command = [sys.executable, "-m", "training.train", "--data", *map(str, folders),
               "--out", str(out), "--init", str(s.run / state.best), "--steps", str(s.steps),
               "--batch-size", str(s.batch_size), "--threads", str(s.train_threads),
               "--seed", str(s.seed * 100003 + g), "--resume", *s.train_args]
    games = sum(len(generate_stage.valid_games(f)) for f in folders)
    print(f"gen {g} train: {s.steps} steps on {games} games in {len(folders)} folders",
          flush=True)
    env = dict(os.environ, PYTHONPATH=str(REPO))
    # The trainer's progress bar and messages go to its own log.
    with open(work / "train.log", "a") as log:
        result = subprocess.run(command, cwd=REPO, env=env, stdout=log, stderr=log,
                                preexec_fn=generate_stage.die_with_parent)
    if result.returncode != 0:
        raise RuntimeError(f"training.train failed (exit status {result.returncode}); "
                           f"see {work / 'train.log'}")
    atomic_copy(out, network_path(s.run, g))
    figures = training_figures(out.with_name(out.name + ".metrics.csv"))
    print(f"gen {g} train: " + ", ".join(f"{k} {v:.4g}" for k, v in figures.items()), flush=True)


def training_figures(metrics_csv: Path) -> dict[str, float]:
    """The last epoch's figures of a training run."""
    with open(metrics_csv, newline="") as stream:
        rows = list(csv.DictReader(stream))
    figures = {}
    for key in ("train_policy_loss", "train_value_mse", "val_policy_loss", "val_value_mse",
                "samples_per_s"):
        try:
            figures[key] = float(rows[-1][key])
        except (IndexError, KeyError, ValueError):
            figures[key] = math.nan
    return figures


def gate(s: LoopSettings, state: RunState) -> gate_stage.GateResult:
    g = state.generation
    settings = gate_stage.GateSettings(s.engine, s.gate_visits, s.parallelism, s.gate_games,
                                       s.sprt[0], s.sprt[1], s.alpha, s.beta)
    (s.run / "gates").mkdir(parents=True, exist_ok=True)

    def report(result: gate_stage.GateResult) -> None:
        print(f"gen {g} gate: {result.games} games, pairs {result.counts}, "
              f"LLR {result.llr:.2f} ({result.lower:.2f}, {result.upper:.2f}), "
              f"Elo {result.elo:+.0f} ± {result.elo_error:.0f}", flush=True)

    return gate_stage.run_gate(settings, network_path(s.run, g), s.run / state.best,
                               s.run / "gates" / f"gen-{g:04d}.json", report)


def promote(s: LoopSettings, state: RunState) -> None:
    g = state.generation
    verdict = gate(s, state)  # Reads the saved verdict.
    candidate = str(network_path(s.run, g).relative_to(s.run))
    figures = training_figures(s.run / "train" / f"gen-{g:04d}" / "candidate.pb.gz.metrics.csv")
    games = sum(len(generate_stage.valid_games(s.run / "games" / name))
                for name in (f"gen-{g:04d}", f"gen-{g:04d}-teacher"))
    state.history.append(Generation(g, games, candidate, verdict.promoted,
                                    vars(verdict).copy(), figures))
    if verdict.promoted:
        state.best = candidate
    print(f"gen {g} {'promoted' if verdict.promoted else 'rejected'} "
          f"({verdict.decision}); best is {state.best}", flush=True)


STAGE_FUNCTIONS = {"generate": generate, "train": train, "gate": gate, "promote": promote}


def run(s: LoopSettings) -> RunState:
    state = start_run(s)
    while s.generations <= 0 or state.generation <= s.generations:
        STAGE_FUNCTIONS[state.stage](s, state)
        state.advance()
        save_state(s.run, state)
        if state.stage == "generate":  # A generation has just been promoted or rejected.
            plot_progress(s.run / "progress.png", state.history)
    return state


def parse_args(argv: Optional[list[str]]) -> LoopSettings:
    parser = argparse.ArgumentParser(
        prog="python3 -m training.loop", description=__doc__.split("\n\n")[0],
        formatter_class=argparse.ArgumentDefaultsHelpFormatter)
    parser.add_argument("--dir", type=Path, required=True,
                        help="run folder: all state, games and networks (resumed if present)")
    parser.add_argument("--network", type=Path, default=None,
                        help="start network (needed only for a new run)")
    parser.add_argument("--build-dir", type=Path, default=REPO / "build",
                        help="folder with torvex and torvex-makerecords")
    parser.add_argument("--generations", type=int, default=0,
                        help="stop after this generation; 0 runs until stopped")
    parser.add_argument("--games", type=int, default=200, help="games per generation")
    parser.add_argument("--visits", type=int, default=200, help="self-play visits per move")
    parser.add_argument("--parallelism", type=int, default=8,
                        help="games played at once by self-play and the gate")
    parser.add_argument("--teacher-mix", type=float, default=0.0,
                        help="share of each generation's games made by training.teacher")
    parser.add_argument("--teacher-workers", type=int, default=4,
                        help="teacher engine processes")
    parser.add_argument("--window-games", type=int, default=1000,
                        help="train on the newest generations holding at least this many games")
    parser.add_argument("--steps", type=int, default=1000, help="training steps per generation")
    parser.add_argument("--batch-size", type=int, default=256, help="training batch size")
    parser.add_argument("--train-threads", type=int, default=4, help="trainer threads")
    parser.add_argument("--train-arg", action="append", default=[],
                        help="extra argument for training.train (repeatable)")
    parser.add_argument("--gate-visits", type=int, default=200, help="gate visits per move")
    parser.add_argument("--gate-games", type=int, default=400,
                        help="most gate games; still undecided then, the candidate is rejected")
    parser.add_argument("--sprt", default="0,10", help="the gate's hypotheses ELO0,ELO1")
    parser.add_argument("--alpha", type=float, default=0.05, help="the gate's false-pass rate")
    parser.add_argument("--beta", type=float, default=0.05, help="the gate's false-fail rate")
    parser.add_argument("--seed", type=int, default=1, help="seed of the training runs")
    parser.add_argument("--ray", metavar="ADDRESS", default=None,
                        help="play the generate stage's games as tasks on this Ray cluster "
                             "(HOST:PORT of its head; run the loop with .venv/bin/python)")
    parser.add_argument("--games-per-task", type=int, default=4,
                        help="with --ray: games per task (what a dying node can cost)")
    args = parser.parse_args(argv)
    try:
        hypotheses = gate_stage.sprt.parse_hypotheses(args.sprt)
    except ValueError as error:
        parser.error(str(error))
    if not 0.0 <= args.teacher_mix <= 1.0:
        parser.error("--teacher-mix must lie between 0 and 1")
    for name in ("games", "visits", "parallelism", "steps", "batch_size", "gate_visits",
                 "gate_games", "window_games", "train_threads", "teacher_workers",
                 "games_per_task"):
        if getattr(args, name) < 1:
            parser.error(f"--{name.replace('_', '-')} must be at least 1")
    return LoopSettings(
        run=args.dir, network=args.network, build_dir=args.build_dir,
        generations=args.generations, games=args.games, visits=args.visits,
        parallelism=args.parallelism, teacher_mix=args.teacher_mix,
        teacher_workers=args.teacher_workers, window_games=args.window_games,
        steps=args.steps, batch_size=args.batch_size, train_threads=args.train_threads,
        train_args=args.train_arg, gate_visits=args.gate_visits, gate_games=args.gate_games,
        sprt=hypotheses, alpha=args.alpha, beta=args.beta, seed=args.seed, ray=args.ray,
        games_per_task=args.games_per_task)


def main(argv: Optional[list[str]] = None) -> int:
    settings = parse_args(argv)
    if not settings.engine.is_file():
        print(f"error: no engine at {settings.engine} (build first, or --build-dir)",
              file=sys.stderr)
        return 1
    try:
        if settings.ray:
            from training import ray_games  # Fails early when Ray is missing.
            ray_games.require_ray()
        settings.run.mkdir(parents=True, exist_ok=True)
        state = run(settings)
    except (RunError, RuntimeError, OSError) as error:  # ClusterError is a RuntimeError.
        print(f"error: {error}", file=sys.stderr)
        return 1
    print(f"done: generation {state.generation - 1}, best network {state.best}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
