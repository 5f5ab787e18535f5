"""Shared fixtures: the built agent binary and helpers to run it."""
import os
import pathlib
import re
import signal
import subprocess
import sys
import threading
import time

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
# TAVRIN_BUILD_DIR points the suite at another build folder (the drivers
# come from there too); TAVRIN_AGENT at another agent binary, or at a wrapper
# that runs a cross-built one under an emulator.
BUILD = ROOT / os.environ.get("TAVRIN_BUILD_DIR", "build")
AGENT = pathlib.Path(os.environ.get("TAVRIN_AGENT") or BUILD / "tavrin-agent").absolute()
# TAVRIN_DRIVER_EMULATOR runs the drivers of a cross build under an emulator
# (build-<target>/dist/emulator: qemu-mips-static -cpu 4Kc, say).
DRIVER_EMULATOR = [os.environ["TAVRIN_DRIVER_EMULATOR"]] if os.environ.get("TAVRIN_DRIVER_EMULATOR") else []
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
sys.path.insert(0, str(ROOT / "scripts" / "lib"))
from agent_version import agent_version  # noqa: E402  (the one reader of src/base/version.h)

# The version the agent reports (client_version) and prints (-version).
VERSION = agent_version()

# Fixture modules owned by the subsystems they serve.
pytest_plugins = ["sim_fixtures", "proxy_fixtures", "frpc_fixtures"]

# A line of the agent's log: "YYYY/MM/DD HH:MM:SS LEVEL message attrs".
LOG_RE = re.compile(r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (INFO|WARN|ERROR) (.*)$")


def base_env(**extra):
    """A minimal environment: nothing of the caller's proxy or agent settings leaks in."""
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LANG": "C.UTF-8", "TZ": "UTC"}
    for k, v in extra.items():
        if v is None:
            env.pop(k, None)
        else:
            env[k] = v
    return env


def full_pipe():
    """A pipe whose buffer is already full, as a log collector that stopped
    reading leaves it: (read end, write end). It is filled through a
    description of its own, so the write end stays a blocking one."""
    r, w = os.pipe()
    filler = os.open(f"/proc/self/fd/{w}", os.O_WRONLY | os.O_NONBLOCK)
    try:
        while True:
            os.write(filler, b"x" * 4096)
    except BlockingIOError:
        pass
    finally:
        os.close(filler)
    return r, w


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "cross: a run-mode test that also runs against each cross-built agent under qemu")
    config.addinivalue_line(
        "markers", "cross_client: an HTTP client test that also runs against each cross-built "
        "client driver under qemu (TLS checks, HTTP/2, proxies)")


@pytest.fixture
def free_port():
    """A loopback TCP port that nothing listens on (connections are refused)."""
    import proxy_fixtures
    return proxy_fixtures.free_port()


@pytest.fixture(scope="session")
def agent_bin():
    if not AGENT.exists():
        pytest.fail(f"{AGENT} is not built; run scripts/build.sh")
    return str(AGENT)


def run_agent(args, env, cwd=None, timeout=30):
    """Runs the agent to its end; returns (returncode, stdout, stderr) as text."""
    p = subprocess.run([str(AGENT), *args], env=env, cwd=cwd, capture_output=True,
                       timeout=timeout, stdin=subprocess.DEVNULL)
    return p.returncode, p.stdout.decode("utf-8", "replace"), p.stderr.decode("utf-8", "replace")


class AgentProcess:
    """A long-running agent whose log lines can be awaited."""

    # How stop() asks the agent to end, and how long it waits before SIGKILL.
    stop_signal = signal.SIGTERM
    stop_timeout = 15

    def __init__(self, args, env, cwd=None, preexec_fn=None):
        self.proc = subprocess.Popen([str(AGENT), *args], env=env, cwd=cwd, preexec_fn=preexec_fn,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)
        self.lines = []
        self.stdout_lines = []
        self._cv = threading.Condition()
        self._readers = [
            threading.Thread(target=self._read, args=(self.proc.stderr, self.lines), daemon=True),
            threading.Thread(target=self._read, args=(self.proc.stdout, self.stdout_lines), daemon=True),
        ]
        for t in self._readers:
            t.start()

    def _read(self, stream, sink):
        for raw in iter(stream.readline, b""):
            with self._cv:
                sink.append(raw.decode("utf-8", "replace").rstrip("\n"))
                self._cv.notify_all()
        with self._cv:
            self._cv.notify_all()

    def log_lines(self, level=None):
        with self._cv:
            out = list(self.lines)
        return [l for l in out if LOG_RE.match(l) and (level is None or f" {level} " in l)]

    def wait_for(self, pattern, timeout=20, count=1, start=0):
        """Waits until `count` stderr lines from index `start` match `pattern`; returns them."""
        rx = re.compile(pattern)
        deadline = time.monotonic() + timeout
        with self._cv:
            while True:
                found = [l for l in self.lines[start:] if rx.search(l)]
                if len(found) >= count:
                    return found
                left = deadline - time.monotonic()
                if left <= 0 or (self.proc.poll() is not None and all(not t.is_alive() for t in self._readers)):
                    raise AssertionError(
                        f"no {count} line(s) matching {pattern!r} within {timeout}s; stderr:\n" + "\n".join(self.lines))
                self._cv.wait(min(left, 0.5))

    def mark(self):
        with self._cv:
            return len(self.lines)

    def signal(self, sig=signal.SIGTERM):
        self.proc.send_signal(sig)

    def wait(self, timeout=30):
        rc = self.proc.wait(timeout=timeout)
        for t in self._readers:
            t.join(timeout=5)
        return rc

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(self.stop_signal)
            try:
                self.proc.wait(timeout=self.stop_timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        for t in self._readers:
            t.join(timeout=5)


@pytest.fixture
def agent_process(agent_bin):
    """Factory for AgentProcess; every agent started is stopped at the end of the test."""
    started = []

    def start(args, env, cwd=None, preexec_fn=None):
        a = AgentProcess(args, env, cwd, preexec_fn)
        started.append(a)
        return a

    yield start
    for a in started:
        a.stop()
