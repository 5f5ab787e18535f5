"""Run mode end to end: the real agent, the control-plane simulator and the
stand-in tunnel client."""
import json
import pathlib
import signal
import time

import pytest

from conftest import base_env, run_agent
from frpc_fixtures import FAKE_FRPC, FrpcLog, pid_alive, wait_dead
from sim_fixtures import relay, toml

TOKEN = "tok-run-secret-123"


class Device:
    """A device's files in a temp dir and the environment that names them."""

    def __init__(self, tmp_path, api_url, device_id=None, **extra):
        self.dir = tmp_path
        self.id_file = tmp_path / "etc" / "device.id"
        self.id_file.parent.mkdir(parents=True, exist_ok=True)
        self.id_file.write_text(device_id + "\n" if device_id else "")
        self.frpc_log = tmp_path / "frpc.log"
        self.frpc = FrpcLog(self.frpc_log)
        self.config = tmp_path / "var" / "frpc.toml"
        self.status = tmp_path / "var" / "status.json"
        self.diagnostic = tmp_path / "var" / "diagnostic.json"
        settings = dict(
            DEVICE_TOKEN=TOKEN,
            CONTROL_API_URL=api_url,
            DEVICE_ID_FILE=str(self.id_file),
            INSTALLATION_ID_FILE=str(tmp_path / "etc" / "install.id"),
            FRPC_PATH=str(FAKE_FRPC),
            FRPC_CONFIG_PATH=str(self.config),
            STATUS_PATH=str(self.status),
            FAKE_FRPC_LOG=str(self.frpc_log),
            CONFIG_REFRESH_SECONDS="5",
        )
        settings.update(extra)
        self.env = base_env(**settings)

    def frpc_events(self, event=None):
        return self.frpc.records(event)

    def wait_starts(self, n):
        """The first n start records; a client writes its record shortly after it was started."""
        return self.frpc.wait_starts(n)[:n]

    def diag(self):
        return json.loads(self.diagnostic.read_text())


def wait_until(pred, timeout=20, what="condition"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if pred():
            return
        time.sleep(0.05)
    raise AssertionError(f"timed out waiting for {what}")


def config_requests(sim):
    return [r for r in sim.requests() if r["path"] == "/v1/agent/config"]


@pytest.mark.cross
def test_first_start_runs_clients_and_sigterm_stops_them(sim, agent_process, tmp_path):
    sim.set_relays([relay("relay-b"), relay("relay-a")])
    dev = Device(tmp_path, sim.url)
    a = agent_process([], dev.env)
    activated = a.wait_for(r" INFO device activated device_id=")[0]
    device_id = activated.rsplit("device_id=", 1)[1]
    a.wait_for(r" INFO tunnel clients started relays=2$")

    assert dev.id_file.read_text() == device_id + "\n"
    assert oct(dev.id_file.stat().st_mode & 0o777) == "0o600"
    starts = dev.wait_starts(2)
    assert len(dev.frpc_events("start")) == 2
    by_path = {s["config_path"]: s for s in starts}
    for name in ("relay-a", "relay-b"):
        path = str(tmp_path / "var" / f"frpc.{name}.toml")
        assert by_path[path]["argv"][-2:] == ["-c", path]
        assert by_path[path]["config"] == toml(name)

    paths = [(r["method"], r["path"]) for r in sim.requests()]
    assert paths[:3] == [("POST", "/v1/agent/activate"), ("POST", "/v1/agent/ip-report"),
                         ("GET", "/v1/agent/config")]
    cfg_headers = {k.lower(): v for k, v in config_requests(sim)[0]["headers"]}
    assert cfg_headers["x-tavrin-device-id"] == device_id
    assert cfg_headers["authorization"] == "Bearer " + TOKEN
    status = json.loads(dev.status.read_text())
    assert status["device_id"] == device_id and status["online"] is True

    pids = [s["pid"] for s in starts]
    a.signal(signal.SIGTERM)
    assert a.wait() == 0
    assert a.log_lines("ERROR") == []
    assert not any(pid_alive(p) for p in pids)
    stops = dev.frpc_events("stop")
    assert sorted(s["pid"] for s in stops) == sorted(pids)
    assert all(s["signal"] == "SIGINT" for s in stops)
    assert TOKEN not in "\n".join(a.lines)


@pytest.mark.cross
def test_restart_on_one_byte_change_but_not_on_reordering(sim, agent_process, tmp_path):
    relays = [relay("relay-a"), relay("relay-b")]
    sim.set_relays(relays)
    dev = Device(tmp_path, sim.url, device_id="0b5e2f0c-3c1a-4d2e-9f00-1234567890ab")
    a = agent_process([], dev.env)
    a.wait_for(r"tunnel clients started relays=2")
    first_pids = sorted(s["pid"] for s in dev.wait_starts(2))

    # Same relays in the other order: two more refreshes, and no restart.
    sim.set_relays(list(reversed(relays)))
    seen = len(config_requests(sim))
    wait_until(lambda: len(config_requests(sim)) >= seen + 2, timeout=30, what="two refreshes")
    assert not any("configuration changed" in l for l in a.lines)
    assert sorted(s["pid"] for s in dev.frpc_events("start")) == first_pids

    # One byte more in one relay's TOML text: a full restart.
    changed = [relay("relay-a", "#"), relay("relay-b")]
    sim.set_relays(changed)
    mark = a.mark()
    a.wait_for(r" INFO relay or route configuration changed; restarting tunnel clients$", timeout=30, start=mark)
    a.wait_for(r"tunnel clients started relays=2", timeout=30, start=mark)
    dev.wait_starts(4)
    stopped = sorted(s["pid"] for s in dev.frpc_events("stop"))
    assert stopped == first_pids
    new = [s for s in dev.frpc_events("start") if s["pid"] not in first_pids]
    assert sorted(s["config"] for s in new) == sorted([toml("relay-a", "#"), toml("relay-b")])


@pytest.mark.parametrize("mode,error", [
    ("exit0", "<nil>"),
    ("exit1", '"exit status 1"'),
    ("crash", '"signal: aborted"'),
])
@pytest.mark.cross
def test_client_end_restarts_group_and_records_diagnostic(sim, agent_process, tmp_path, mode, error):
    sim.set_relays([relay("relay-a", f"# fake_frpc: mode={mode}\n"), relay("relay-b")])
    dev = Device(tmp_path, sim.url, device_id="0b5e2f0c-3c1a-4d2e-9f00-1234567890ab")
    a = agent_process([], dev.env)
    a.wait_for(r"tunnel clients started relays=2")
    line = a.wait_for(r" WARN tunnel client exited ")[0]
    assert line.endswith(f" WARN tunnel client exited relay=relay-a error={error}")
    a.wait_for(r"tunnel clients started relays=2", count=2)
    d = dev.diag()
    assert (d["stage"], d["error_code"]) == ("tunnel_runtime", "tunnel_exited")
    assert list(d) == ["event_id", "stage", "error_code", "occurred_at"]


@pytest.mark.cross
@pytest.mark.parametrize("relays", [1, 8])
def test_stubborn_clients_are_killed_after_grace(sim, agent_process, tmp_path, relays):
    sim.set_relays([relay(f"relay-{i}", "# fake_frpc: mode=ignore-int\n") for i in range(relays)])
    dev = Device(tmp_path, sim.url, device_id="0b5e2f0c-3c1a-4d2e-9f00-1234567890ab")
    a = agent_process([], dev.env)
    a.wait_for(rf"tunnel clients started relays={relays}")
    pids = [s["pid"] for s in dev.wait_starts(relays)]
    started = time.monotonic()
    a.signal(signal.SIGTERM)
    # The stops run side by side: every client has its interrupt while all of
    # them are still alive. Stopped one after another, each would be killed
    # before the next one was even interrupted.
    wait_until(lambda: len(dev.frpc_events("signal")) >= relays, timeout=30, what="every client interrupted")
    interrupted = dev.frpc_events("signal")
    assert sorted(e["pid"] for e in interrupted) == sorted(pids)
    assert all(e["signal"] == "SIGINT" for e in interrupted)
    assert all(pid_alive(p) for p in pids)
    assert a.wait(timeout=60) == 0
    print(f"stop of {relays} clients that ignore the interrupt took {time.monotonic() - started:.2f}s")
    assert not any(pid_alive(p) for p in pids)
    assert a.log_lines("ERROR") == []


def thread_count(pid):
    return len(list(pathlib.Path(f"/proc/{pid}/task").iterdir()))


def test_idle_agent_with_8_clients_has_at_most_2_threads(sim, agent_process, tmp_path):
    # The supervision loop and one waiting thread (stop signals and every
    # client's end), however many clients run.
    sim.set_relays([relay(f"relay-{i}") for i in range(8)])
    dev = Device(tmp_path, sim.url, device_id="0b5e2f0c-3c1a-4d2e-9f00-1234567890ab")
    a = agent_process([], dev.env)
    a.wait_for(r"tunnel clients started relays=8")
    pids = [s["pid"] for s in dev.wait_starts(8)]
    # A request's name lookup may still be ending on a thread of its own.
    wait_until(lambda: thread_count(a.proc.pid) <= 2, what="at most 2 threads")
    # Still so after the next refresh, which leaves the clients as they are.
    fetched = len(config_requests(sim))
    wait_until(lambda: len(config_requests(sim)) > fetched, what="the next refresh")
    wait_until(lambda: thread_count(a.proc.pid) <= 2, what="at most 2 threads after a refresh")
    assert len(dev.frpc_events("start")) == 8
    assert all(pid_alive(p) for p in pids)
    a.signal(signal.SIGTERM)
    assert a.wait() == 0
    assert sorted(s["pid"] for s in dev.frpc_events("stop")) == sorted(pids)
    assert not any(pid_alive(p) for p in pids)


@pytest.mark.cross
def test_agent_killed_takes_its_clients_along(sim, agent_process, tmp_path):
    sim.set_relays([relay("relay-a"), relay("relay-b", "# fake_frpc: mode=ignore-int\n")])
    dev = Device(tmp_path, sim.url, device_id="0b5e2f0c-3c1a-4d2e-9f00-1234567890ab")
    a = agent_process([], dev.env)
    a.wait_for(r"tunnel clients started relays=2")
    pids = [s["pid"] for s in dev.wait_starts(2)]
    a.signal(signal.SIGKILL)
    a.wait()
    wait_dead(pids)


ACTIVATION_CASES = [
    # (scripted answer, expected attributes after error=...)
    ({"status": 503, "body": "<html>busy</html>"}, " retry_after=10s http_status=503$"),
    ({"status": 403, "body": json.dumps({"error": {"code": " DEVICE_QUOTA_EXCEEDED ", "message": "quota\n used"}})},
     " retry_after=5m0s http_status=403 code=device_quota_exceeded action=请购买套餐，或在控制台永久删除不再使用的设备后重试$"),
    ({"status": 400, "body": json.dumps({"error": {"code": "", "message": "no code"}})},
     " retry_after=10s http_status=400$"),
]


@pytest.mark.parametrize("answer,tail", ACTIVATION_CASES)
def test_activation_failure_lines(sim, agent_process, tmp_path, answer, tail):
    sim.script("POST", "/v1/agent/activate", [answer], repeat=True)
    dev = Device(tmp_path, sim.url)
    a = agent_process([], dev.env)
    line = a.wait_for(r" WARN device activation failed ")[0]
    assert __import__("re").search(tail, line), line
    assert dev.id_file.read_text() == ""
    a.signal(signal.SIGINT)  # during the retry pause
    assert a.wait() == 0
    assert a.log_lines("ERROR") == []


def test_activation_network_failure_retries_every_10s(agent_process, tmp_path, free_port):
    dev = Device(tmp_path, f"http://127.0.0.1:{free_port}")
    a = agent_process([], dev.env)
    lines = a.wait_for(r" WARN device activation failed ", count=2, timeout=30)
    for l in lines:
        assert l.endswith(" retry_after=10s"), l
        assert "http_status" not in l
    d = dev.diag()
    assert (d["stage"], d["error_code"]) == ("agent_activation", "network_unreachable")


def test_no_device_id_file_enrols_nothing(sim, agent_process, tmp_path):
    """Without a file to keep an id in, every answer would be a new device that the agent
    could never keep: the attempt fails before anything is sent."""
    dev = Device(tmp_path, sim.url, DEVICE_ID_FILE="")
    a = agent_process([], dev.env)
    line = a.wait_for(r" WARN device activation failed ")[0]
    assert "--device-id-file is required for automatic activation" in line, line
    assert line.endswith(" retry_after=10s"), line
    a.signal(signal.SIGINT)
    assert a.wait() == 0
    assert sim.requests("/v1/agent/activate") == []


@pytest.mark.cross
def test_untrusted_certificate_is_classified(sim_tls, agent_process, tmp_path):
    dev = Device(tmp_path, sim_tls.url)  # the test CA is not trusted here
    a = agent_process([], dev.env)
    a.wait_for(r" WARN device activation failed ")
    d = dev.diag()
    assert (d["stage"], d["error_code"]) == ("agent_activation", "tls_verification_failed")


@pytest.mark.cross
def test_trusted_tls_control_plane_runs_clients(sim_tls, agent_process, tmp_path):
    dev = Device(tmp_path, sim_tls.url, SSL_CERT_FILE=sim_tls.ca_file)
    a = agent_process([], dev.env)
    a.wait_for(r"tunnel clients started relays=2")
    assert not dev.diagnostic.exists()


def test_invalid_configuration_is_retried_and_classified(sim, agent_process, tmp_path):
    sim.set_relays([relay(f"relay-{i}") for i in range(9)])
    dev = Device(tmp_path, sim.url, device_id="0b5e2f0c-3c1a-4d2e-9f00-1234567890ab")
    a = agent_process([], dev.env)
    lines = a.wait_for(r" WARN configuration fetch failed ", count=2, timeout=30)
    assert lines[0].endswith(' error="control plane returned an invalid relay configuration"')
    d = dev.diag()
    assert (d["stage"], d["error_code"]) == ("configuration_fetch", "configuration_invalid")
    # each retry reports the address again before fetching
    paths = [r["path"] for r in sim.requests()]
    assert paths[:4] == ["/v1/agent/ip-report", "/v1/agent/config"] * 2
    assert not dev.frpc_log.exists()


def test_missing_frpc_stops_the_agent(sim, agent_bin, tmp_path):
    sim.set_relays([relay("relay-a"), relay("relay-b")])
    dev = Device(tmp_path, sim.url, device_id="0b5e2f0c-3c1a-4d2e-9f00-1234567890ab",
                 FRPC_PATH=str(tmp_path / "no-such-frpc"))
    rc, out, err = run_agent([], dev.env)
    assert rc == 1
    assert out == ""
    last = err.strip().splitlines()[-1]
    assert ' ERROR agent stopped error="start relay-a frpc: ' in last
    d = dev.diag()
    assert (d["stage"], d["error_code"]) == ("tunnel_start", "tunnel_start_failed")
    # the first relay's file was written before the start failed
    assert (tmp_path / "var" / "frpc.relay-a.toml").read_text() == toml("relay-a")


def children_of(pid):
    """(pid, state) of every process whose parent is `pid`."""
    out = []
    for d in pathlib.Path("/proc").iterdir():
        if not d.name.isdigit():
            continue
        try:
            fields = (d / "stat").read_text().rsplit(")", 1)[1].split()
        except (FileNotFoundError, ProcessLookupError, IndexError):
            continue
        if int(fields[1]) == pid:
            out.append((int(d.name), fields[0]))
    return out


def test_restarts_leave_no_zombie(sim, agent_process, tmp_path):
    sim.set_relays([relay("relay-a", "# fake_frpc: mode=exit1\n# fake_frpc: delay=0.2\n"), relay("relay-b")])
    dev = Device(tmp_path, sim.url, device_id="0b5e2f0c-3c1a-4d2e-9f00-1234567890ab")
    a = agent_process([], dev.env)
    a.wait_for(r"tunnel clients started relays=2", count=3, timeout=40)
    exited = a.log_lines("WARN")
    assert any(l.endswith('tunnel client exited relay=relay-a error="exit status 1"') for l in exited)
    # Between restarts every ended client has been reaped.
    a.wait_for(r"tunnel clients started relays=2", count=4, timeout=40)
    dev.wait_starts(8)
    assert [c for c in children_of(a.proc.pid) if c[1] == "Z"] == []


# Where the agent is when the stop signal comes: each case scripts the
# simulator so the agent sits in that place, and names the log line that
# shows it got there.
SIGNAL_CASES = {
    "fetch retry pause": ([("GET", "/v1/agent/config", {"status": 500})], r"WARN configuration fetch failed"),
    "restart pause": ([], r"WARN tunnel client exited"),
    "slow request": ([("GET", "/v1/agent/config", {"status": 200, "body": "{}", "delay": 60})], None),
}


@pytest.mark.parametrize("where", list(SIGNAL_CASES))
@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM])
def test_stop_signal_anywhere_ends_cleanly(sim, agent_process, tmp_path, where, sig):
    scripts, marker = SIGNAL_CASES[where]
    for method, path, answer in scripts:
        sim.script(method, path, [answer], repeat=True)
    extra = "# fake_frpc: mode=exit0\n" if where == "restart pause" else ""
    sim.set_relays([relay("relay-a", extra)])
    dev = Device(tmp_path, sim.url, device_id="0b5e2f0c-3c1a-4d2e-9f00-1234567890ab")
    a = agent_process([], dev.env)
    if marker:
        a.wait_for(marker)
    else:
        wait_until(lambda: len(config_requests(sim)) >= 1, what="the config request to be under way")
    a.signal(sig)
    assert a.wait(timeout=60) == 0
    assert a.log_lines("ERROR") == []
    if where == "slow request":
        # The request that the stop cut short is no failure: nothing logged or
        # recorded (that the stop aborts it at once is shown by the HTTP tests).
        assert a.log_lines("WARN") == []
        assert not dev.diagnostic.exists()
    assert not any(pid_alive(s["pid"]) for s in dev.frpc_events("start"))
