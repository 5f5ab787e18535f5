"""Faults of the device and of the agent's own process: stale relay files, an
id file that cannot be written, two agents on one set of files, a log reader
that goes away, hang-up, and a stop in the middle of a request."""
import contextlib
import json
import os
import shutil
import signal
import stat
import subprocess
import time

import pytest

from conftest import AGENT, base_env, full_pipe
from frpc_fixtures import wait_dead
from sim_fixtures import relay
from test_controlplane import immutable
from test_run import TOKEN, Device, wait_until

ACTIVATE = "/v1/agent/activate"


def relay_files(dev):
    return sorted(p.name for p in dev.config.parent.iterdir() if p.name.startswith("frpc"))


def test_files_of_relays_that_left_are_removed(sim, agent_process, tmp_path):
    dev = Device(tmp_path, sim.url)
    dev.config.parent.mkdir(parents=True)
    # Not the agent's: other names, or a middle part that is no relay name.
    foreign = ["frpc.toml.bak", "frpc.a.b.toml", "frpc..toml", "frpc.x.conf", "other.toml", "notes.txt"]
    for name in foreign:
        (dev.config.parent / name).write_text("keep")
    (dev.config.parent / "frpc.old-relay.toml").write_text("secret of a relay from an earlier run")

    sim.set_relays([relay("a"), relay("b")])
    a = agent_process([], dev.env)
    a.wait_for(r" INFO tunnel clients started relays=2$")
    assert relay_files(dev) == sorted(["frpc.a.toml", "frpc.b.toml", "frpc.a.b.toml", "frpc..toml",
                                       "frpc.toml.bak", "frpc.x.conf"])

    for step, (relays, files) in enumerate([
            (["c", "d"], ["frpc.c.toml", "frpc.d.toml"]),
            (["solo"], ["frpc.toml"]),
            (["e", "f"], ["frpc.e.toml", "frpc.f.toml"])]):
        mark = a.mark()
        sim.set_relays([relay(r) for r in relays])
        a.wait_for(rf" INFO tunnel clients started relays={len(relays)}$", start=mark, timeout=30)
        ours = [n for n in relay_files(dev) if n not in foreign]
        assert ours == files, step
    for name in foreign:
        assert (dev.config.parent / name).read_text() == "keep"
    a.stop()
    assert a.proc.returncode == 0


def test_unwritable_id_file_enrols_no_device(sim, agent_process, tmp_path):
    dev = Device(tmp_path, sim.url, INSTALLATION_ID_FILE=str(tmp_path / "var" / "install.id"))
    sim.set_relays([relay("a")])
    with immutable(dev.id_file.parent):
        a = agent_process([], dev.env)
        line = a.wait_for(r" WARN device activation failed ")[0]
        assert f"device id file {dev.id_file} cannot be written: " in line
        assert "retry_after=10s" in line
        a.stop()
    assert a.proc.returncode == 0
    assert sim.requests(ACTIVATE) == []
    assert sim.devices() == []


def test_an_id_that_cannot_be_saved_is_held_for_the_run(sim, agent_process, tmp_path):
    # The folder takes new files, so the check before the request passes; the
    # file itself cannot be replaced, so storing the assigned id fails.
    dev = Device(tmp_path, sim.url)
    sim.set_relays([relay("a")])
    with immutable(dev.id_file):
        a = agent_process([], dev.env)
        a.wait_for(r" WARN device activation failed error=\"save assigned device id: ")
        a.wait_for(r" INFO tunnel clients started relays=1$", timeout=30)
        # Every later cycle runs with the held id and never asks again.
        mark = a.mark()
        sim.set_relays([relay("b")])
        a.wait_for(r" INFO tunnel clients started relays=1$", start=mark, timeout=30)
        assert len([l for l in a.log_lines("WARN") if " WARN device id save failed " in l]) == 1
    # Once the file can be written again, the next cycle stores the id.
    mark = a.mark()
    sim.set_relays([relay("c")])
    a.wait_for(r" INFO device activated device_id=", start=mark, timeout=30)
    a.stop()
    assert a.proc.returncode == 0
    devices = sim.devices()
    assert len(devices) == 1 and len(sim.requests(ACTIVATE)) == 1
    assert dev.id_file.read_text() == devices[0]["device_id"] + "\n"
    configs = sim.requests("/v1/agent/config")
    assert configs and all(dict((k.lower(), v) for k, v in r["headers"]).get("x-tavrin-device-id")
                           == devices[0]["device_id"] for r in configs)


def test_second_agent_on_the_same_files_is_refused(sim, agent_process, tmp_path):
    dev = Device(tmp_path, sim.url)
    sim.set_relays([relay("a"), relay("b")])
    first = agent_process([], dev.env)
    dev.wait_starts(2)
    second = agent_process([], dev.env)
    assert second.wait(timeout=30) == 1
    install_file = tmp_path / "etc" / "install.id"
    assert [l.split(" ERROR ", 1)[1] for l in second.log_lines("ERROR")] == [
        f'agent configuration rejected error="another agent is running with installation id file {install_file}"']
    # The diagnostic submission runs beside a running agent and takes no lock.
    dev.diagnostic.write_text(json.dumps({"event_id": "0f8fad5b-d9cb-469f-a165-70867728950e",
                                          "stage": "agent_activation", "error_code": "activation_failed",
                                          "occurred_at": "2026-01-02T03:04:05Z"}) + "\n")
    sub = subprocess.run([str(AGENT), "-submit-diagnostics", "-diagnostic-path", str(dev.diagnostic)],
                         env=dev.env, capture_output=True, timeout=30, stdin=subprocess.DEVNULL)
    assert sub.returncode == 0, sub.stderr
    first.stop()
    assert first.proc.returncode == 0
    assert len(sim.devices()) == 1
    assert len(dev.frpc_events("start")) == 2


def test_two_agents_started_together_enrol_one_device(sim, tmp_path):
    dev = Device(tmp_path, sim.url)
    sim.set_relays([relay("a")])
    procs = [subprocess.Popen([str(AGENT)], env=dev.env, stdin=subprocess.DEVNULL,
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE) for _ in range(2)]
    try:
        wait_until(lambda: any(p.poll() is not None for p in procs), timeout=30, what="one agent to give up")
        refused = [p for p in procs if p.poll() is not None]
        assert len(refused) == 1 and refused[0].returncode == 1
        assert b"another agent is running with installation id file" in refused[0].stderr.read()
        wait_until(lambda: len(dev.frpc_events("start")) >= 1, what="the client")
    finally:
        for p in procs:
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
                p.wait(timeout=20)
            p.stderr.close()
    assert len(sim.devices()) == 1
    assert len(dev.frpc_events("start")) == 1


@contextlib.contextmanager
def bare_agent(env, **streams):
    """The agent with standard output and error of the test's choosing (Popen keywords);
    killed if it still runs at the end."""
    p = subprocess.Popen([str(AGENT)], env=env, stdin=subprocess.DEVNULL, **streams)
    try:
        yield p
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()


def test_a_log_reader_that_goes_away_does_not_end_the_agent(sim, tmp_path):
    dev = Device(tmp_path, sim.url)
    sim.set_relays([relay("a")])
    with bare_agent(dev.env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE) as p:
        dev.wait_starts(1)
        p.stderr.close()  # the reader goes: the next log line meets a broken pipe
        sim.set_relays([relay("b")])
        dev.wait_starts(2)  # it logged the change and started the new client
        p.send_signal(signal.SIGTERM)
        assert p.wait(timeout=20) == 0
    # The first client got its interrupt at the change. (The later ones write
    # to the same broken pipe, which is their own affair.)
    first = dev.frpc_events("start")[0]["pid"]
    assert [e["signal"] for e in dev.frpc.events_of(first) if e["event"] == "stop"] == ["SIGINT"]
    wait_dead(dev.frpc.pids())


@pytest.mark.parametrize("closed", [(2,), (1, 2), (0, 1, 2)], ids=["2", "1-2", "0-1-2"])
def test_closed_standard_descriptors_are_not_taken_by_files(sim, tmp_path, closed):
    """Started with standard descriptors closed (`2>&-`), the agent opens /dev/null on them
    before anything else: the lock file gets no log lines, the clients no sockets."""
    dev = Device(tmp_path, sim.url)
    sim.set_relays([relay("a"), relay("b")])

    def close_them():
        for fd in closed:
            os.close(fd)

    with bare_agent(dev.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, preexec_fn=close_them) as p:
        starts = dev.wait_starts(2)  # activated (an INFO line) and started its clients
        for pid in [p.pid] + [s["pid"] for s in starts]:
            for fd in closed:
                assert os.readlink(f"/proc/{pid}/fd/{fd}") == "/dev/null", (pid, fd)
        p.send_signal(signal.SIGTERM)
        assert p.wait(timeout=20) == 0
    assert (tmp_path / "etc" / "install.id.lock").read_bytes() == b""
    assert dev.id_file.read_text().strip() != ""


def test_a_log_reader_that_stops_reading_holds_nothing(sim, tmp_path):
    """Standard error a pipe that is full and never read (a stuck log collector): lines
    are dropped instead of waited on, refreshes go on, the stop takes the usual course,
    and once there is room again the first line says how many were lost."""
    dev = Device(tmp_path, sim.url)
    sim.set_relays([relay("a")])
    r, w = full_pipe()
    try:
        with bare_agent(dev.env, stdout=subprocess.DEVNULL, stderr=w) as p:
            os.close(w)
            dev.wait_starts(1)  # activated and started, every line so far dropped
            sim.set_relays([relay("b")])
            dev.wait_starts(2)  # the next refresh saw the change and restarted the client
            os.set_blocking(r, False)
            try:
                while os.read(r, 1 << 16):
                    pass
            except BlockingIOError:
                pass
            sim.set_relays([relay("c")])
            dev.wait_starts(3)
            text = b""
            deadline = time.monotonic() + 20
            while b"tunnel clients started" not in text and time.monotonic() < deadline:
                try:
                    text += os.read(r, 1 << 16)
                except BlockingIOError:
                    time.sleep(0.05)
            lines = [l for l in text.decode("utf-8", "replace").splitlines() if " WARN " in l or " INFO " in l]
            assert lines and " WARN log lines dropped count=" in lines[0], text
            assert int(lines[0].rsplit("=", 1)[1]) >= 2, lines[0]
            p.send_signal(signal.SIGTERM)
            assert p.wait(timeout=20) == 0
    finally:
        os.close(r)
    assert [e["signal"] for e in dev.frpc_events("stop")][:2] == ["SIGINT", "SIGINT"]


def run_starved(argv, env, preexec_fn):
    """Runs the agent until it ends, or for 10 s and then stops it; its status and log."""
    p = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                         stderr=subprocess.PIPE, preexec_fn=preexec_fn)
    try:
        err = p.communicate(timeout=10)[1]
        stopped = False
    except subprocess.TimeoutExpired:
        p.send_signal(signal.SIGTERM)
        err = p.communicate(timeout=20)[1]
        stopped = True
    return p.returncode, stopped, err.decode("utf-8", "replace")


def expect_orderly_end(rc, stopped, err):
    """No death by a signal or an escaped exception: a settings error or `agent stopped`
    with status 1 and an ERROR line, or an agent that ran on until stopped."""
    assert "terminate called" not in err, err
    if stopped:
        assert rc == 0, err
    else:
        assert rc == 1, (rc, err)
        assert [l for l in err.splitlines() if " ERROR agent configuration rejected " in l or
                " ERROR agent stopped " in l], err


@pytest.mark.parametrize("limit", [5, 6, 7, 8])
def test_starved_of_descriptors(sim, tmp_path, limit):
    import resource
    dev = Device(tmp_path, sim.url)
    rc, stopped, err = run_starved(
        [str(AGENT)], dev.env, lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit)))
    expect_orderly_end(rc, stopped, err)


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root to run the agent as another user with a process limit")
def test_starved_of_processes(sim, tmp_path):
    """No process slot left for the waiting thread (RLIMIT_NPROC, as a pids cgroup at
    its limit would do): an ERROR line and status 1."""
    import pwd
    import resource
    import tempfile
    nobody = pwd.getpwnam("nobody")
    home = tempfile.mkdtemp(prefix="tavrin-starved-")
    try:
        os.chown(home, nobody.pw_uid, nobody.pw_gid)
        os.chmod(home, 0o700)
        env = base_env(DEVICE_TOKEN=TOKEN, CONTROL_API_URL=sim.url, DEVICE_ID_FILE=f"{home}/device.id",
                       INSTALLATION_ID_FILE=f"{home}/install.id", FRPC_CONFIG_PATH=f"{home}/frpc.toml",
                       STATUS_PATH=f"{home}/status.json")

        def as_nobody_without_slots():
            os.setgid(nobody.pw_gid)
            os.setgroups([])
            os.setuid(nobody.pw_uid)
            # Lowered after the change of user: the agent itself is the one process allowed.
            resource.setrlimit(resource.RLIMIT_NPROC, (1, 1))
            open(f"{home}/device.id", "w").close()

        # A copy nobody may run, wherever the checkout is (a clone in a 0700 folder).
        agent = shutil.copy(AGENT, f"{home}/tavrin-agent")
        os.chmod(agent, 0o755)
        rc, stopped, err = run_starved([agent], env, as_nobody_without_slots)
        expect_orderly_end(rc, stopped, err)
        assert not stopped and "thread" in err, err
    finally:
        shutil.rmtree(home, ignore_errors=True)


NOBODY = 65534


# (folder mode, folder owner, parent mode, parent owner, the error's end or None: accepted)
FOLDER_CASES = {
    "private": (0o700, 0, 0o755, 0, None),
    "writable by others": (0o777, 0, 0o755, 0, "up/relays is writable by others"),
    "writable by its group": (0o770, 0, 0o755, 0, "up/relays is writable by its group"),
    "owned by another user": (0o700, NOBODY, 0o755, 0, f"up/relays is owned by another user (uid {NOBODY})"),
    "parent of another user": (0o700, 0, 0o755, NOBODY, f"up is owned by another user (uid {NOBODY})"),
    "under a root-owned sticky parent": (0o700, 0, 0o1777, 0, None),
    "a root-owned sticky folder": (0o1777, 0, 0o755, 0, None),
    "under a sticky parent of another user": (0o700, 0, 0o1777, NOBODY, f"up is owned by another user (uid {NOBODY})"),
    "under a parent writable by others": (0o700, 0, 0o777, 0, "up is writable by others"),
}


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root to give folders to another user")
@pytest.mark.parametrize("case", list(FOLDER_CASES))
def test_relay_folder_another_user_controls_is_refused(sim, agent_process, tmp_path, case):
    """Another user who can change the relay folder, or one above it, could swap a relay's
    file between the agent's write and the client's read: the agent does not write there.
    Folders already there are left as they are."""
    mode, owner, parent_mode, parent_owner, says = FOLDER_CASES[case]
    parent = tmp_path / "up"
    folder = parent / "relays"
    folder.mkdir(parents=True)
    for path, m, uid in ((folder, mode, owner), (parent, parent_mode, parent_owner)):
        os.chown(path, uid, uid)
        os.chmod(path, m)
    sim.set_relays([relay("a"), relay("b")])
    dev = Device(tmp_path, sim.url, device_id="0b5e2f0c-3c1a-4d2e-9f00-1234567890ab",
                 FRPC_CONFIG_PATH=str(folder / "frpc.toml"))
    a = agent_process([], dev.env)
    if says is None:
        a.wait_for(r" INFO tunnel clients started relays=2$")
        a.signal(signal.SIGTERM)
        assert a.wait() == 0
    else:
        assert a.wait() == 1
        line = a.wait_for(r" ERROR agent stopped ")[0]
        assert line.endswith(f' error="write a frpc configuration: directory {tmp_path}/{says}"'), line
        assert list(folder.iterdir()) == []
    assert (os.stat(folder).st_mode & 0o7777, os.stat(parent).st_mode & 0o7777) == (mode, parent_mode)


def test_status_folder_writable_by_others_is_not_written(sim, agent_process, tmp_path):
    shared = tmp_path / "shared"
    shared.mkdir()
    shared.chmod(0o777)
    sim.set_relays([relay("a")])
    dev = Device(tmp_path, sim.url, device_id="0b5e2f0c-3c1a-4d2e-9f00-1234567890ab",
                 STATUS_PATH=str(shared / "status.json"))
    a = agent_process([], dev.env)
    line = a.wait_for(r" WARN write local status failed ")[0]
    assert line.endswith(f' error="directory {shared} is writable by others"'), line
    a.wait_for(r" INFO tunnel clients started relays=1$")  # a status failure fails nothing else
    assert list(shared.iterdir()) == []


def test_hang_up_stops_like_sigterm(sim, agent_process, tmp_path):
    dev = Device(tmp_path, sim.url)
    sim.set_relays([relay("a")])
    a = agent_process([], dev.env)
    dev.wait_starts(1)
    a.signal(signal.SIGHUP)
    assert a.wait() == 0
    assert a.log_lines("ERROR") == []
    assert [e["signal"] for e in dev.frpc_events("stop")] == ["SIGINT"]


def test_hang_up_stays_ignored_under_nohup(sim, agent_process, tmp_path):
    dev = Device(tmp_path, sim.url)
    sim.set_relays([relay("a")])
    a = agent_process([], dev.env, preexec_fn=lambda: signal.signal(signal.SIGHUP, signal.SIG_IGN))
    dev.wait_starts(1)
    a.signal(signal.SIGHUP)
    mark = a.mark()
    sim.set_relays([relay("b")])  # still supervising after the hang-up
    a.wait_for(r" INFO tunnel clients started relays=1$", start=mark, timeout=30)
    assert a.proc.poll() is None
    a.stop()
    assert a.proc.returncode == 0


@pytest.mark.parametrize("path,device_id", [
    (ACTIVATE, None),
    ("/v1/agent/ip-report", "6f1c7b0e-2a4d-4c11-9a31-5b2f0d7e8c90"),
    ("/v1/agent/config", "6f1c7b0e-2a4d-4c11-9a31-5b2f0d7e8c90"),
], ids=["activation", "address report", "fetch"])
def test_a_stop_during_a_request_is_no_failure(sim, agent_process, tmp_path, path, device_id):
    dev = Device(tmp_path, sim.url, device_id=device_id)
    earlier = json.dumps({"event_id": "0f8fad5b-d9cb-469f-a165-70867728950e", "stage": "tunnel_start",
                          "error_code": "tunnel_start_failed", "occurred_at": "2026-01-02T03:04:05Z"}) + "\n"
    dev.diagnostic.parent.mkdir(parents=True, exist_ok=True)
    dev.diagnostic.write_text(earlier)
    sim.script("POST" if path != "/v1/agent/config" else "GET", path, [{"status": 200, "delay": 20}])
    a = agent_process([], dev.env)
    wait_until(lambda: sim.requests(path), what=f"a request to {path}")
    a.signal(signal.SIGTERM)
    assert a.wait() == 0
    assert a.log_lines("WARN") == [] and a.log_lines("ERROR") == []
    assert dev.diagnostic.read_text() == earlier  # the real last failure stays


@pytest.mark.parametrize("name,first_read", [
    # Read back at the first failure, to keep the first occurrence of a repeated one.
    ("diagnostic.json", r" WARN configuration fetch failed "),
    # Read back before a set starts, for the groups an earlier agent left.
    (".frpc.toml.groups", r" INFO tunnel clients started relays=1$"),
], ids=["diagnostic", "group-record"])
def test_a_fifo_at_a_state_path_holds_nothing_up(sim, agent_process, tmp_path, name, first_read):
    dev = Device(tmp_path, sim.url, device_id="0b5e2f0c-3c1a-4d2e-9f00-1234567890ab")
    fifo = dev.config.parent / name
    fifo.parent.mkdir(parents=True)
    os.mkfifo(fifo, 0o600)
    sim.set_relays([relay("a")])
    sim.script("GET", "/v1/agent/config", [{"status": 500, "body": "{}"}])
    a = agent_process([], dev.env)
    a.wait_for(first_read, timeout=30)
    a.wait_for(r" INFO tunnel clients started relays=1$", timeout=30)
    # Read as a file that cannot be read, and written over like one.
    assert stat.S_ISREG(os.stat(fifo).st_mode)
    if name == "diagnostic.json":
        record = json.loads(fifo.read_text())
        assert (record["stage"], record["error_code"]) == ("configuration_fetch", "configuration_fetch_failed")
    a.signal(signal.SIGTERM)
    assert a.wait(timeout=30) == 0
