"""The stand-in tunnel client (tools/fake_frpc) and helpers to read its records.

fake_frpc appends one JSON line per event to $FAKE_FRPC_LOG: "start" (pid,
argv, config_path, config, config_b64, mode), then "stop" (signal), "signal"
(an ignored signal), "exit" (code) or "crash". See tools/fake_frpc/fake_frpc.
"""
import base64
import json
import os
import pathlib
import time

import pytest

FAKE_FRPC = pathlib.Path(__file__).resolve().parents[2] / "tools" / "fake_frpc" / "fake_frpc"


@pytest.fixture(scope="session")
def fake_frpc():
    """Path of the stand-in tunnel client, as text (use it as the agent's frpc path)."""
    if not os.access(FAKE_FRPC, os.X_OK):
        pytest.fail(f"{FAKE_FRPC} is missing or not executable")
    return str(FAKE_FRPC)


def pid_alive(pid):
    """True while the process exists and is not a zombie (an ended, unreaped process counts as dead)."""
    try:
        stat = pathlib.Path(f"/proc/{pid}/stat").read_text()
    except (FileNotFoundError, ProcessLookupError):
        return False
    # The state follows the command name in parentheses, which may itself hold ") ".
    state = stat[stat.rindex(")") + 2:].split(" ", 1)[0]
    return state not in ("Z", "X")


class FrpcLog:
    """The records of every fake_frpc that wrote to one log file."""

    def __init__(self, path):
        self.path = pathlib.Path(path)

    def env(self, **extra):
        """Environment entries that make fake_frpc write to this log (plus any extra ones)."""
        return {"FAKE_FRPC_LOG": str(self.path), **extra}

    def records(self, event=None):
        try:
            raw = self.path.read_bytes()
        except FileNotFoundError:
            return []
        # A record still being written has no line end yet: it is read next time.
        raw = raw[:raw.rfind(b"\n") + 1]
        out = []
        for line in raw.decode("utf-8", "replace").splitlines():
            if not line.strip():
                continue
            rec = json.loads(line)
            if event is None or rec.get("event") == event:
                out.append(rec)
        return out

    def starts(self):
        return self.records("start")

    def stops(self):
        return self.records("stop")

    def pids(self):
        """Pids of every process that recorded its start, in start order."""
        return [r["pid"] for r in self.starts()]

    def events_of(self, pid):
        return [r for r in self.records() if r.get("pid") == pid]

    def config_bytes(self, start):
        """The exact configuration bytes a start record saw."""
        return base64.b64decode(start["config_b64"]) if start.get("config_b64") is not None else None

    def alive(self):
        """Pids of recorded processes that are still running."""
        return [p for p in self.pids() if pid_alive(p)]

    def wait_for(self, predicate, timeout=20, what="records"):
        """Polls the log until predicate(self) is true; returns its value. Fails after `timeout` s."""
        deadline = time.monotonic() + timeout
        while True:
            value = predicate(self)
            if value:
                return value
            if time.monotonic() >= deadline:
                raise AssertionError(f"fake_frpc log: no {what} within {timeout}s; records: {self.records()}")
            time.sleep(0.05)

    def wait_starts(self, count, timeout=20):
        """Waits until at least `count` start records exist; returns them."""
        return self.wait_for(lambda log: (s := log.starts()) and len(s) >= count and s,
                             timeout, f"{count} start record(s)")


def wait_dead(pids, timeout=20):
    """Waits until none of the pids is alive; fails with the survivors after `timeout` s."""
    deadline = time.monotonic() + timeout
    while True:
        left = [p for p in pids if pid_alive(p)]
        if not left:
            return
        if time.monotonic() >= deadline:
            raise AssertionError(f"processes still alive after {timeout}s: {left}")
        time.sleep(0.05)


@pytest.fixture
def frpc_log(tmp_path):
    """A FrpcLog on a fresh file in the test's temp dir."""
    return FrpcLog(tmp_path / "fake_frpc.jsonl")
