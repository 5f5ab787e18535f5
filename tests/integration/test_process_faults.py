"""Tunnel clients behind a wrapper script.

Routers often install `frpc` as a shell script that runs the real program
without exec, or starts it in the background and exits. Whatever the wrapper
starts must end with the client as the agent sees it: at a restart, at the
stop, and when the wrapper exits by itself.
"""
import os
import pathlib
import shlex
import shutil
import signal

import pytest

from conftest import base_env
from frpc_fixtures import pid_alive
from sim_fixtures import relay

DEVICE_ID = "0b5e2f0c-3c1a-4d2e-9f00-1234567890ab"

# Debian's /bin/sh is dash; OpenWrt's is busybox ash.
BUSYBOX = shutil.which("busybox")
SHELLS = [
    pytest.param("/bin/sh", id="sh"),
    pytest.param(f"{BUSYBOX} sh", id="busybox-sh",
                 marks=pytest.mark.skipif(BUSYBOX is None, reason="busybox is not installed")),
]

# Wrapper bodies ({fake} is the stand-in client); none of them execs it.
FOREGROUND = '{fake} "$@"\n'  # the shell waits for the client; an interrupt does not end that wait
WAIT = '{fake} "$@" &\nwait\n'  # the `wait` builtin: an interrupt ends the shell at once
BACKGROUND = '{fake} "$@" &\nexit 0\n'  # the shell leaves the client running and exits 0


def write_wrapper(tmp_path, shell, body, fake_frpc):
    path = tmp_path / "bin" / "frpc"
    path.parent.mkdir()
    path.write_text(f"#!{shell}\n" + body.format(fake=shlex.quote(fake_frpc)))
    path.chmod(0o755)
    return str(path)


def agent_env(tmp_path, sim, frpc_path, frpc_log, mode):
    id_file = tmp_path / "etc" / "device.id"
    id_file.parent.mkdir()
    id_file.write_text(DEVICE_ID + "\n")
    return base_env(
        DEVICE_TOKEN="tok-faults-secret",
        CONTROL_API_URL=sim.url,
        DEVICE_ID_FILE=str(id_file),
        INSTALLATION_ID_FILE=str(tmp_path / "etc" / "install.id"),
        FRPC_PATH=frpc_path,
        FRPC_CONFIG_PATH=str(tmp_path / "var" / "frpc.toml"),
        STATUS_PATH=str(tmp_path / "var" / "status.json"),
        CONFIG_REFRESH_SECONDS="5",
        **frpc_log.env(FAKE_FRPC_MODE=mode),
    )


def alive(pids):
    return [p for p in pids if pid_alive(p)]


@pytest.fixture
def no_strays(frpc_log):
    """Kills, by pid, any stand-in client a failed test leaves behind (name it
    before agent_process, so that this runs after the agent has stopped)."""
    yield
    for pid in alive(frpc_log.pids()):
        try:
            if b"fake_frpc" in pathlib.Path(f"/proc/{pid}/cmdline").read_bytes():
                os.kill(pid, signal.SIGKILL)
        except (FileNotFoundError, ProcessLookupError):
            pass


@pytest.mark.parametrize("shell", SHELLS)
@pytest.mark.parametrize("body,mode", [
    (FOREGROUND, "run"),  # the interrupt must reach the client, not only its shell
    (FOREGROUND, "ignore-int"),  # so must the kill after the grace
    (WAIT, "ignore-int"),  # the shell dies of the interrupt at once; the client does not
], ids=["foreground-run", "foreground-ignore-int", "wait-ignore-int"])
def test_wrapped_clients_end_at_restart_and_stop(sim, frpc_log, no_strays, agent_process, fake_frpc, tmp_path,
                                                 shell, body, mode):
    sim.set_relays([relay("relay-a"), relay("relay-b")])
    frpc = write_wrapper(tmp_path, shell, body, fake_frpc)
    a = agent_process([], agent_env(tmp_path, sim, frpc, frpc_log, mode))
    a.wait_for(r" INFO tunnel clients started relays=2$")
    first = [s["pid"] for s in frpc_log.wait_starts(2)]

    sim.set_relays([relay("relay-a", "#"), relay("relay-b")])
    a.wait_for(r" INFO relay or route configuration changed; restarting tunnel clients$", timeout=30)
    a.wait_for(r" INFO tunnel clients started relays=2$", count=2, timeout=30)
    # The new set starts only after the old one has ended, wrappers' children and all.
    assert alive(first) == []
    frpc_log.wait_starts(4)

    a.signal(signal.SIGTERM)
    assert a.wait(timeout=60) == 0
    assert a.log_lines("ERROR") == []
    pids = frpc_log.pids()
    assert len(pids) == 4
    assert alive(pids) == []
    # Each client had exactly one interrupt of its own: run mode ends on it,
    # ignore-int records it and is killed after the grace.
    if mode == "run":
        assert sorted((s["pid"], s["signal"]) for s in frpc_log.stops()) == sorted((p, "SIGINT") for p in pids)
    else:
        ignored = frpc_log.records("signal")
        assert sorted((s["pid"], s["signal"]) for s in ignored) == sorted((p, "SIGINT") for p in pids)


@pytest.mark.parametrize("mode", ["run", "ignore-int"])
def test_client_left_running_by_its_wrapper_ends_with_it(sim, frpc_log, no_strays, agent_process, fake_frpc,
                                                        tmp_path, mode):
    sim.set_relays([relay("relay-a")])
    frpc = write_wrapper(tmp_path, "/bin/sh", BACKGROUND, fake_frpc)
    a = agent_process([], agent_env(tmp_path, sim, frpc, frpc_log, mode))
    # The wrapper's own exit status is the client's.
    line = a.wait_for(r" WARN tunnel client exited ")[0]
    assert line.endswith(" WARN tunnel client exited relay=relay-a error=<nil>"), line
    a.wait_for(r" INFO tunnel clients started relays=1$", count=2, timeout=30)
    frpc_log.wait_starts(2)

    a.signal(signal.SIGTERM)
    assert a.wait(timeout=60) == 0
    assert a.log_lines("ERROR") == []
    pids = frpc_log.pids()
    assert len(pids) >= 2
    assert alive(pids) == []


# Wrappers whose client leaves the wrapper's process group, so that no signal
# to that group reaches it.
SETSID_WAIT = 'setsid {fake} "$@" &\nwait\n'  # a session of its own; the shell dies of the interrupt
DAEMON = 'setsid -f {fake} "$@"\nexec sleep 1000000\n'  # daemonised into a new session; the wrapper goes on as another program
JOB = 'set -m\n{fake} "$@" &\nwait\n'  # a job under job control (bash has it without a terminal): a group of its own


@pytest.mark.cross
@pytest.mark.parametrize("shell,body,mode", [
    ("/bin/sh", SETSID_WAIT, "ignore-int"),  # reached by the interrupt, then killed after the grace
    ("/bin/sh", DAEMON, "run"),
    ("/bin/bash", JOB, "run"),
], ids=["setsid-wait", "daemon", "set-m-job"])
def test_clients_that_leave_their_group_end_with_it(sim, frpc_log, no_strays, agent_process, fake_frpc, tmp_path,
                                                   shell, body, mode):
    sim.set_relays([relay("relay-a")])
    frpc = write_wrapper(tmp_path, shell, body, fake_frpc)
    a = agent_process([], agent_env(tmp_path, sim, frpc, frpc_log, mode))
    a.wait_for(r" INFO tunnel clients started relays=1$")
    if body == DAEMON and "qemu" in os.readlink(f"/proc/{a.proc.pid}/exe"):
        # Its parent gone at once, the daemon can only be found as the agent's
        # child, and qemu-user does not pass the child subreaper request on.
        pytest.skip("qemu-user makes no child subreaper")
    frpc_log.wait_starts(1)
    sim.set_relays([relay("relay-a", "#")])
    a.wait_for(r" INFO tunnel clients started relays=1$", count=2, timeout=30)
    pids = frpc_log.wait_starts(2, timeout=30)
    pids = [s["pid"] for s in pids]
    # A set starts only once the one before it has ended, whatever left the group.
    assert alive(pids[:-1]) == []

    a.signal(signal.SIGTERM)
    assert a.wait(timeout=60) == 0
    assert a.log_lines("ERROR") == []
    pids = frpc_log.pids()
    assert alive(pids) == []
    # Each one had the interrupt first.
    got = frpc_log.records("stop" if mode == "run" else "signal")
    assert {s["pid"] for s in got if s["signal"] == "SIGINT"} == set(pids)


@pytest.mark.cross
def test_client_of_a_killed_agent_is_ended_by_the_next_one(sim, frpc_log, no_strays, agent_process, fake_frpc,
                                                           tmp_path):
    sim.set_relays([relay("relay-a"), relay("relay-b")])
    frpc = write_wrapper(tmp_path, "/bin/sh", FOREGROUND, fake_frpc)
    env = agent_env(tmp_path, sim, frpc, frpc_log, "run")
    record = tmp_path / "var" / ".frpc.toml.groups"
    first = agent_process([], env)
    first.wait_for(r" INFO tunnel clients started relays=2$")
    old = [s["pid"] for s in frpc_log.wait_starts(2)]
    # Killed: the wrappers die with it (parent-death signal), the clients under them do not.
    first.proc.kill()
    first.wait()

    second = agent_process([], env)
    second.wait_for(r" INFO tunnel clients started relays=2$")
    frpc_log.wait_starts(4)
    # The next agent ended the old set, with the interrupt, before it started its own.
    assert alive(old) == []
    assert sorted(s["pid"] for s in frpc_log.stops() if s["signal"] == "SIGINT") == sorted(old)
    assert record.exists()

    second.signal(signal.SIGTERM)
    assert second.wait(timeout=60) == 0
    assert alive(frpc_log.pids()) == []
    assert not record.exists()
