"""Search speed of two versions of the engine, measured side by side:
`torvex benchmark --nodes=N` with the shipped network, run interleaved
(old, new, new, old, ...) for several repetitions, once per search-thread
count, and the medians of nodes per second with their ratio new / old.

The old version is a git ref, exported with `git archive` into
build/compare-nodes/old-src and built in build/compare-nodes/old; the new one
is the work tree as it is, built in build/compare-nodes/new. Both are built
the same way (Release; the GPU backend and the microbenchmarks left out by
default, as neither changes a CPU search) and only the `torvex` target.
Every other option is the benchmark's default, except --movetime=-1, so that
every run stops at the node limit rather than at the benchmark's default of
10 seconds, and --weights, so that both versions load the same file. The
benchmark's default thread count is 2.

  /usr/bin/python3 bench/compare_nodes.py main
  /usr/bin/python3 bench/compare_nodes.py HEAD~3 --reps 7 --threads 1 2 4
"""
from __future__ import annotations

import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
from pathlib import Path
from typing import Optional

REPO_ROOT = Path(__file__).resolve().parents[1]
FINAL_LINE = re.compile(r"Benchmark final time (\S+)s calculating (\S+) nodes per second\.")


def run(command: list[str], **kwargs) -> str:
    result = subprocess.run(command, capture_output=True, text=True, **kwargs)
    if result.returncode != 0:
        sys.exit(f"failed ({result.returncode}): {' '.join(command)}\n"
                 f"{result.stdout[-3000:]}{result.stderr[-3000:]}")
    return result.stdout


def export_ref(ref: str, dest: Path) -> str:
    """Exports the tree of `ref` into `dest` (kept when it holds that commit
    already, so that its build is incremental). Returns the commit."""
    commit = run(["git", "-C", str(REPO_ROOT), "rev-parse", "--verify", f"{ref}^{{commit}}"]).strip()
    marker = dest / ".exported-commit"
    if marker.is_file() and marker.read_text().strip() == commit:
        return commit
    if dest.exists():
        shutil.rmtree(dest)
    dest.mkdir(parents=True)
    archive = subprocess.Popen(["git", "-C", str(REPO_ROOT), "archive", commit],
                               stdout=subprocess.PIPE)
    run(["tar", "-x", "-C", str(dest)], stdin=archive.stdout)
    if archive.wait() != 0:
        sys.exit(f"git archive {commit} failed")
    marker.write_text(commit + "\n")
    return commit


def build(source: Path, build_dir: Path, jobs: int, cmake_args: list[str]) -> Path:
    print(f"building {source} in {build_dir} ...", flush=True)
    run(["cmake", "-S", str(source), "-B", str(build_dir), "-G", "Ninja",
         "-DCMAKE_BUILD_TYPE=Release", *cmake_args])
    run(["cmake", "--build", str(build_dir), "--target", "torvex", f"-j{jobs}"])
    return build_dir / "torvex"


def nodes_per_second(binary: Path, weights: Path, nodes: int, threads: int) -> float:
    output = run([str(binary), "benchmark", f"--nodes={nodes}", "--movetime=-1",
                  f"--weights={weights}", f"--threads={threads}"])
    match = FINAL_LINE.search(output)
    if match is None:
        sys.exit(f"{binary}: no final benchmark line in\n{output[-2000:]}")
    return float(match.group(2))


def main(argv: Optional[list[str]] = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                     formatter_class=argparse.ArgumentDefaultsHelpFormatter)
    parser.add_argument("old", help="git ref of the old version")
    parser.add_argument("--build-root", type=Path, default=REPO_ROOT / "build" / "compare-nodes")
    shipped = sorted((REPO_ROOT / "networks").glob("*.pb.gz"), key=lambda p: p.stat().st_mtime)
    parser.add_argument("--weights", type=Path, default=shipped[-1] if shipped else None,
                        help="network both versions load; the default is the shipped network, "
                        "the newest file in networks/")
    parser.add_argument("--nodes", type=int, default=20000)
    parser.add_argument("--threads", type=int, nargs="+", default=[1, 2],
                        help="search threads (the benchmark's default is 2)")
    parser.add_argument("--reps", type=int, default=5)
    parser.add_argument("--jobs", type=int, default=6, help="build jobs")
    parser.add_argument("--cmake-arg", action="append",
                        default=["-DTORVEX_CUDA=OFF", "-DTORVEX_BUILD_BENCH=OFF"],
                        help="extra CMake argument for both builds (repeatable)")
    args = parser.parse_args(argv)
    if args.weights is None:
        sys.exit(f"no network in {REPO_ROOT / 'networks'}: name one with --weights")

    root = args.build_root.resolve()
    commit = export_ref(args.old, root / "old-src")
    old = build(root / "old-src", root / "old", args.jobs, args.cmake_arg)
    new = build(REPO_ROOT, root / "new", args.jobs, args.cmake_arg)
    dirty = run(["git", "-C", str(REPO_ROOT), "status", "--porcelain", "--untracked-files=no"])
    head = run(["git", "-C", str(REPO_ROOT), "rev-parse", "--short", "HEAD"]).strip()
    print(f"old: {args.old} = {commit[:12]}; new: the work tree at {head}"
          f"{' with uncommitted changes' if dirty.strip() else ''}")
    print(f"{os.cpu_count()} cores, load average {os.getloadavg()[0]:.1f}; "
          f"{args.reps} interleaved repetitions of --nodes={args.nodes}, medians", flush=True)

    rates: dict[tuple[str, int], list[float]] = {}
    for rep in range(args.reps):
        for threads in args.threads:
            order = [("old", old), ("new", new)]
            if rep % 2:
                order.reverse()
            for name, binary in order:
                rate = nodes_per_second(binary, args.weights, args.nodes, threads)
                rates.setdefault((name, threads), []).append(rate)
        print(f"  repetition {rep + 1}/{args.reps} done, load average {os.getloadavg()[0]:.1f}",
              flush=True)

    print(f"\n{'search threads':>14} {'old nodes/s':>12} {'new nodes/s':>12} {'new/old':>8}"
          f"   (old runs; new runs)")
    for threads in args.threads:
        old_runs, new_runs = rates[("old", threads)], rates[("new", threads)]
        old_rate, new_rate = statistics.median(old_runs), statistics.median(new_runs)
        label = f"{threads}{' (default)' if threads == 2 else ''}"
        print(f"{label:>14} {old_rate:>12,.0f} {new_rate:>12,.0f} {new_rate / old_rate:>8.2f}"
              f"   ({', '.join(f'{r:.0f}' for r in old_runs)}; "
              f"{', '.join(f'{r:.0f}' for r in new_runs)})")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
