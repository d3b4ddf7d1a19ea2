"""A Ray cluster of several nodes on this machine's loopback network, for
tests and benchmarks of the Ray generate stage.

Each node is one `ray start --block` process in its own process group, with
its own loopback address (127.0.0.2 for the head, 127.0.0.3, ... for the
others), its own CPU count, temporary folder and ports, so the nodes behave
like separate machines: killing a node's process group kills its raylet,
object store and workers at once, as a machine that dies would. The head
cannot use 127.0.0.1: `ray start` replaces that address with the machine's
routable one, which would take the cluster's traffic off the loopback.

A random token is made for each cluster (Ray's token authentication) and
usage reporting is off. Stopping kills every node's process group; nothing
else on the machine is touched.
"""
from __future__ import annotations

import os
import secrets
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path
from typing import Optional, Sequence

HEAD_ADDRESS = "127.0.0.2"
START_TIMEOUT_S = 90.0


def free_port(host: str) -> int:
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind((host, 0))
        return probe.getsockname()[1]


def ray_program() -> Path:
    """The `ray` command beside the interpreter that has Ray."""
    path = Path(sys.executable).parent / "ray"
    if not os.access(path, os.X_OK):
        raise RuntimeError(f"no ray command beside {sys.executable}")
    return path


class LocalCluster:
    """Nodes started by start(), stopped by stop() (also on errors)."""

    def __init__(self, root: Path, cpus: Sequence[int], object_store_mb: int = 100,
                 token: Optional[str] = None) -> None:
        self.root = Path(root)
        self.cpus = list(cpus)
        self.object_store_mb = object_store_mb
        # A driver process keeps the first token it used: one process that
        # drives several clusters in turn gives them all the same token.
        self.token = token or secrets.token_hex(32)
        self.port = free_port(HEAD_ADDRESS)
        self.nodes: list[Optional[subprocess.Popen]] = []
        # Ray's socket paths must stay short (AF_UNIX): its session folders
        # live in a folder of their own under /tmp, removed by stop().
        self.sessions = Path(tempfile.mkdtemp(prefix="tvray-", dir="/tmp"))

    @property
    def address(self) -> str:
        return f"{HEAD_ADDRESS}:{self.port}"

    def environment(self) -> dict[str, str]:
        """What a driver of this cluster needs in its environment."""
        return {"RAY_AUTH_TOKEN": self.token, "RAY_USAGE_STATS_ENABLED": "0"}

    def node_address(self, index: int) -> str:
        return f"127.0.0.{2 + index}"

    def start(self) -> None:
        try:
            for index, cpus in enumerate(self.cpus):
                self._start_node(index, cpus)
        except BaseException:
            self.stop()
            raise

    def _start_node(self, index: int, cpus: int) -> None:
        ip = self.node_address(index)
        folder = self.root / f"node{index}"
        (folder / "tmp").mkdir(parents=True, exist_ok=True)
        command = [str(ray_program()), "start", "--block", f"--node-ip-address={ip}",
                   f"--num-cpus={cpus}", f"--temp-dir={self.sessions / str(index)}",
                   "--disable-usage-stats",
                   f"--object-store-memory={self.object_store_mb * 1024 * 1024}",
                   f"--dashboard-agent-listen-port={free_port(ip)}",
                   f"--dashboard-agent-grpc-port={free_port(ip)}",
                   f"--runtime-env-agent-port={free_port(ip)}",
                   f"--metrics-export-port={free_port(ip)}",
                   f"--node-manager-port={free_port(ip)}",
                   f"--object-manager-port={free_port(ip)}"]
        if index == 0:
            command += ["--head", f"--port={self.port}", "--include-dashboard=false"]
        else:
            command += [f"--address={self.address}"]
        # Workers inherit TMPDIR: what a task leaves in its temporary
        # folder stays inside this node's folder.
        env = dict(os.environ, **self.environment(), TMPDIR=str(folder / "tmp"))
        log = open(folder / "start.log", "w")
        process = subprocess.Popen(command, stdout=log, stderr=subprocess.STDOUT, env=env,
                                   start_new_session=True)
        log.close()
        self.nodes.append(process)
        deadline = time.monotonic() + START_TIMEOUT_S
        while "--block" not in (folder / "start.log").read_text():
            if process.poll() is not None:
                raise RuntimeError(f"ray node {index} did not start:\n"
                                   + (folder / "start.log").read_text()[-3000:])
            if time.monotonic() > deadline:
                raise RuntimeError(f"ray node {index} did not start within "
                                   f"{START_TIMEOUT_S:.0f} s; see {folder / 'start.log'}")
            time.sleep(0.2)

    def kill_node(self, index: int) -> None:
        """SIGKILL for every process of the node, as if its machine died."""
        process = self.nodes[index]
        if process is None:
            return
        try:
            os.killpg(process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        process.wait()
        self.nodes[index] = None

    def stop(self) -> None:
        # Workers first, head last: the others do not wait for a lost head.
        for index in reversed(range(len(self.nodes))):
            self.kill_node(index)
        # A dying node can still create a folder or two: try again.
        for _ in range(5):
            shutil.rmtree(self.sessions, ignore_errors=True)
            if not self.sessions.exists():
                break
            time.sleep(0.5)
