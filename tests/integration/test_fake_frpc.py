"""The stand-in tunnel client behaves and records as the other tests rely on."""
import os
import pathlib
import signal
import subprocess

import pytest

from frpc_fixtures import FrpcLog, pid_alive, wait_dead


def start(fake_frpc, config_path, log, **env):
    full = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), **log.env(**env)}
    return subprocess.Popen([fake_frpc, "-c", str(config_path)], env=full,
                            stdin=subprocess.DEVNULL, stderr=subprocess.PIPE)


@pytest.fixture
def config(tmp_path):
    path = tmp_path / "frpc.toml"
    path.write_bytes(b'serverAddr = "relay-a.example.net"\n')
    return path


def test_start_record_has_argv_and_exact_config(fake_frpc, tmp_path, frpc_log):
    path = tmp_path / "frpc.relay-a.toml"
    content = b'serverAddr = "r\xc3\xa9lay"\r\nbad = "\xff"\n'
    path.write_bytes(content)
    p = start(fake_frpc, path, frpc_log)
    (rec,) = frpc_log.wait_starts(1)
    assert rec["pid"] == p.pid
    assert rec["argv"][1:] == ["-c", str(path)]
    assert rec["config_path"] == str(path)
    assert frpc_log.config_bytes(rec) == content
    assert rec["config"] == content.decode("utf-8", "replace")
    assert rec["mode"] == "run"
    p.send_signal(signal.SIGINT)
    assert p.wait(timeout=20) == 0
    assert p.stderr.read().decode().splitlines()[0] == f"fake_frpc: started {path}"


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM])
def test_run_mode_stops_on_interrupt_or_termination(fake_frpc, config, frpc_log, sig):
    p = start(fake_frpc, config, frpc_log)
    frpc_log.wait_starts(1)
    p.send_signal(sig)
    assert p.wait(timeout=20) == 0
    assert [(r["pid"], r["signal"]) for r in frpc_log.stops()] == [(p.pid, sig.name)]


def test_ignore_int_survives_interrupt_until_killed(fake_frpc, config, frpc_log):
    p = start(fake_frpc, config, frpc_log, FAKE_FRPC_MODE="ignore-int")
    frpc_log.wait_starts(1)
    p.send_signal(signal.SIGINT)
    frpc_log.wait_for(lambda log: log.records("signal"), what="ignored-signal record")
    assert p.poll() is None and pid_alive(p.pid)
    p.kill()
    assert p.wait(timeout=20) == -signal.SIGKILL
    assert frpc_log.stops() == []
    assert frpc_log.records("signal")[0]["signal"] == "SIGINT"


@pytest.mark.parametrize("mode,env,returncode,last", [
    ("exit0", {}, 0, {"event": "exit", "code": 0}),
    ("exit1", {"FAKE_FRPC_DELAY": "0.2"}, 1, {"event": "exit", "code": 1}),
    ("crash", {}, -signal.SIGABRT, {"event": "crash"}),
])
def test_modes_that_end_by_themselves(fake_frpc, config, frpc_log, mode, env, returncode, last):
    p = start(fake_frpc, config, frpc_log, FAKE_FRPC_MODE=mode, **env)
    assert p.wait(timeout=20) == returncode
    events = frpc_log.events_of(p.pid)
    assert events[0]["event"] == "start" and events[0]["mode"] == mode
    assert {k: events[-1][k] for k in last} == last


def test_config_line_overrides_environment(fake_frpc, tmp_path, frpc_log):
    path = tmp_path / "frpc.toml"
    path.write_bytes(b"# fake_frpc: mode=exit1 delay=0.1\nserverPort = 7000\n")
    p = start(fake_frpc, path, frpc_log, FAKE_FRPC_MODE="run")
    assert p.wait(timeout=20) == 1
    assert frpc_log.starts()[0]["mode"] == "exit1"


def test_missing_config_fails_like_a_client_would(fake_frpc, tmp_path, frpc_log):
    p = start(fake_frpc, tmp_path / "absent.toml", frpc_log)
    assert p.wait(timeout=20) == 1
    (rec,) = frpc_log.starts()
    assert rec["config"] is None and "No such file" in rec["error"]


def test_pid_alive_counts_a_zombie_as_dead(tmp_path):
    p = subprocess.Popen(["sleep", "1000"])
    assert pid_alive(p.pid)
    os.kill(p.pid, signal.SIGKILL)
    wait_dead([p.pid])
    # Not reaped yet: the process still has its /proc entry, as a zombie.
    assert pathlib.Path(f"/proc/{p.pid}").exists()
    assert not pid_alive(p.pid)
    p.wait(timeout=20)
    assert not pid_alive(p.pid)
