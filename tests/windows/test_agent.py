"""tavrin-agent.exe end to end under Wine: settings outcomes, run mode with
the Windows stand-in tunnel client, the stop by Ctrl-C (the agent's and its
clients'), the job that takes the clients along when the agent is killed."""
import json
import os
import re
import signal
import subprocess
import time

import pytest

from conftest import (AGENT_EXE, BUILD, FAKE_FRPC_EXE, WINE, WineAgent, full_pipe, pid_alive, run_agent,
                      wait_until, wine_env, wine_processes, winpath)
from frpc_fixtures import FrpcLog
from sim_fixtures import relay, toml

TOKEN = "tok-windows-secret-77"
DEVICE_ID = "0b5e2f0c-3c1a-4d2e-9f00-1234567890ab"


class Device:
    """A device's files in a temp dir, named to the agent by their Windows paths."""

    def __init__(self, tmp_path, api_url, device_id=None, **extra):
        self.dir = tmp_path
        self.id_file = tmp_path / "etc" / "device.id"
        self.id_file.parent.mkdir(parents=True, exist_ok=True)
        self.id_file.write_text(device_id + "\n" if device_id else "")
        self.frpc = FrpcLog(tmp_path / "frpc.log")
        self.var = tmp_path / "var"
        self.status = self.var / "status.json"
        # Every tunnel client's command line holds this: how a test finds them.
        self.marker = winpath(self.var) + "\\frpc."
        settings = dict(
            DEVICE_TOKEN=TOKEN,
            CONTROL_API_URL=api_url,
            DEVICE_ID_FILE=winpath(self.id_file),
            INSTALLATION_ID_FILE=winpath(tmp_path / "etc" / "install.id"),
            FRPC_PATH=winpath(FAKE_FRPC_EXE),
            FRPC_CONFIG_PATH=winpath(self.var / "frpc.toml"),
            STATUS_PATH=winpath(self.status),
            FAKE_FRPC_LOG=winpath(self.frpc.path),
            CONFIG_REFRESH_SECONDS="5",
        )
        settings.update(extra)
        self.env = wine_env(**settings)

    def clients(self):
        """Unix pids of this device's live tunnel clients."""
        return wine_processes(self.marker)


@pytest.mark.parametrize("args,env_extra,rc,stdout_re,stderr_re", [
    (["-version"], {}, 0, r"^\d+\.\d+\.\d+\n$", r"^$"),
    (["-bogus"], {"DEVICE_TOKEN": TOKEN}, 1, r"^$",
     r"flag provided but not defined: -bogus\n(.|\n)*ERROR agent configuration rejected error="),
    ([], {"DEVICE_TOKEN": None, "CONTROL_API_URL": "http://127.0.0.1:9"}, 1, r"^$",
     r"ERROR agent configuration rejected error="),
])
def test_settings_outcomes(wine_ready, args, env_extra, rc, stdout_re, stderr_re):
    code, out, err = run_agent(args, wine_env(**env_extra))
    assert code == rc, err
    assert re.search(stdout_re, out), out
    assert re.search(stderr_re, err), err
    # Lines end in a line feed alone, as elsewhere.
    assert "\r" not in out + err


def test_run_activates_starts_restarts_and_stops_on_ctrl_c(sim, wine_agent, tmp_path):
    sim.set_relays([relay("relay-b"), relay("relay-a")])
    dev = Device(tmp_path, sim.url)
    a = wine_agent([], dev.env)
    activated = a.wait_for(r" INFO device activated device_id=", timeout=60)[0]
    device_id = activated.rsplit("device_id=", 1)[1]
    a.wait_for(r" INFO tunnel clients started relays=2$", timeout=60)

    # Activation, address report and fetch, in that order, with the credentials.
    paths = [(r["method"], r["path"]) for r in sim.requests()]
    assert paths[:3] == [("POST", "/v1/agent/activate"), ("POST", "/v1/agent/ip-report"),
                         ("GET", "/v1/agent/config")]
    cfg = {k.lower(): v for k, v in sim.requests("/v1/agent/config")[0]["headers"]}
    assert cfg["authorization"] == "Bearer " + TOKEN
    assert cfg["x-tavrin-device-id"] == device_id

    # The private files. Wine keeps no access list: it maps one onto the unix
    # mode, where what shows is that others have no access (a file made
    # without one would be readable by all).
    assert dev.id_file.read_text() == device_id + "\n"
    for f in (dev.id_file, dev.status, tmp_path / "etc" / "install.id"):
        assert os.stat(f).st_mode & 0o007 == 0, f"{f}: {oct(os.stat(f).st_mode)}"
    status = json.loads(dev.status.read_text())
    assert status["device_id"] == device_id and status["online"] is True

    # One client per relay, started as "<exe> -c <its file>", inheriting the
    # agent's environment less its secrets.
    starts = dev.frpc.wait_starts(2)
    by_path = {s["config_path"]: s for s in starts}
    for name in ("relay-a", "relay-b"):
        path = winpath(dev.var / f"frpc.{name}.toml")
        assert by_path[path]["argv"][-2:] == ["-c", path]
        assert by_path[path]["argv"][0].lower() == winpath(FAKE_FRPC_EXE).lower()
        assert by_path[path]["config"] == toml(name)
        assert "FAKE_FRPC_LOG" in by_path[path]["env"] and "DEVICE_TOKEN" not in by_path[path]["env"]
    assert len(dev.clients()) == 2

    # A change of the relay list restarts the whole set: each old client gets
    # Ctrl-C on its console and ends by it (fake_frpc records the event and
    # exits 0) before the new ones start.
    old_pids = {s["pid"] for s in starts}
    sim.set_relays([relay("relay-a", "#"), relay("relay-b")])
    mark = a.mark()
    a.wait_for(r" INFO relay or route configuration changed; restarting tunnel clients$", timeout=60, start=mark)
    a.wait_for(r" INFO tunnel clients started relays=2$", timeout=60, start=mark)
    new = dev.frpc.wait_starts(4)[2:]
    assert sorted(s["config"] for s in new) == sorted([toml("relay-a", "#"), toml("relay-b")])
    assert len(dev.clients()) == 2
    assert sorted((r["pid"], r["signal"]) for r in dev.frpc.stops()) == \
        sorted((pid, "CTRL_C_EVENT") for pid in old_pids)

    # Ctrl-C (SIGINT to the Wine process) stops the clients, then the agent;
    # the clients get their own Ctrl-C from the agent.
    a.signal(signal.SIGINT)
    assert a.wait(timeout=90) == 0
    assert a.log_lines("ERROR") == []
    assert dev.clients() == []
    assert sorted(r["pid"] for r in dev.frpc.stops()[2:]) == sorted(s["pid"] for s in new)
    assert TOKEN not in "\n".join(a.lines)


def test_console_clients_write_to_the_agents_output_from_its_directory(sim, wine_agent, tmp_path):
    # In a console run a client writes straight to the agent's own standard
    # output and error (its "\r\n" as it wrote it), and starts in the
    # agent's working directory.
    sim.set_relays([relay("relay-a", "# fake_frpc: say=hello-console\n")])
    dev = Device(tmp_path, sim.url, device_id=DEVICE_ID)
    a = wine_agent([], dev.env, cwd=tmp_path / "etc")
    a.wait_for(r"^fake_frpc stderr: hello-console\r$", timeout=60)
    wait_until(lambda: "fake_frpc stdout: hello-console\r" in list(a.stdout_lines), what="the client's stdout line")
    start = dev.frpc.wait_starts(1)[0]
    assert start["cwd"].lower() == winpath(tmp_path / "etc").lower(), start["cwd"]


def test_client_that_ignores_ctrl_c_is_killed_after_the_grace(sim, wine_agent, tmp_path):
    sim.set_relays([relay("relay-a"), relay("relay-b", "# fake_frpc: mode=ignore-int\n")])
    dev = Device(tmp_path, sim.url, device_id=DEVICE_ID)
    a = wine_agent([], dev.env)
    a.wait_for(r" INFO tunnel clients started relays=2$", timeout=60)
    by_config = {s["config"]: s["pid"] for s in dev.frpc.wait_starts(2)}
    obeying, ignoring = by_config[toml("relay-a")], by_config[toml("relay-b", "# fake_frpc: mode=ignore-int\n")]

    sim.set_relays([relay("relay-a", "#"), relay("relay-b")])
    mark = a.mark()
    a.wait_for(r" INFO tunnel clients started relays=2$", timeout=60, start=mark)
    dev.frpc.wait_starts(4)
    # One Ctrl-C each: relay-a's client ended by it, relay-b's ignored it and
    # was killed when the grace ran out; neither exit is reported as a failure.
    assert [(r["pid"], r["signal"]) for r in dev.frpc.stops()] == [(obeying, "CTRL_C_EVENT")]
    assert [(r["pid"], r["signal"]) for r in dev.frpc.records("signal")] == [(ignoring, "CTRL_C_EVENT")]
    assert a.log_lines("WARN") == []
    assert len(dev.clients()) == 2
    a.signal(signal.SIGINT)
    assert a.wait(timeout=90) == 0
    assert dev.clients() == []


@pytest.mark.parametrize("mode,error", [
    ("exit1", '"exit status 1"'),
    ("crash", '"exit status 3221226505"'),  # 0xC0000409
    ("exit0", "<nil>"),
])
def test_client_end_is_reported_and_restarts_the_group(sim, wine_agent, tmp_path, mode, error):
    sim.set_relays([relay("relay-a", f"# fake_frpc: mode={mode} delay=1\n"), relay("relay-b")])
    dev = Device(tmp_path, sim.url, device_id=DEVICE_ID)
    a = wine_agent([], dev.env)
    line = a.wait_for(r" WARN tunnel client exited ", timeout=60)[0]
    assert line.endswith(f" WARN tunnel client exited relay=relay-a error={error}")
    a.wait_for(r" INFO tunnel clients started relays=2$", count=2, timeout=60)


def test_relay_names_differing_only_in_case_are_one_name(sim, wine_agent, tmp_path):
    """File names ignore letter case here: "Alpha" and "alpha" would share one file, so
    the list is refused as one with a repeated name and nothing starts."""
    sim.set_relays([relay("Alpha"), relay("alpha")])
    dev = Device(tmp_path, sim.url, device_id=DEVICE_ID)
    a = wine_agent([], dev.env)
    line = a.wait_for(r" WARN configuration fetch failed ", timeout=60)[0]
    assert line.endswith(' error="control plane returned an invalid relay configuration"'), line
    sim.set_relays([relay("Alpha"), relay("beta")])
    a.wait_for(r" INFO tunnel clients started relays=2$", timeout=60)
    assert sorted(s["config"] for s in dev.frpc.wait_starts(2)) == sorted([toml("Alpha"), toml("beta")])
    a.signal(signal.SIGINT)
    assert a.wait(timeout=90) == 0


def test_a_log_reader_that_stops_reading_holds_nothing(sim, wine_ready, tmp_path):
    """Standard error a pipe that is full and never read (a stuck log collector): the
    agent's lines wait in a queue of their own, refreshes go on, and once there is room
    again the lines come in order, none lost; Ctrl-C stops the agent meanwhile too."""
    sim.set_relays([relay("a")])
    dev = Device(tmp_path, sim.url, device_id=DEVICE_ID)
    r, w = full_pipe()
    p = subprocess.Popen([WINE, str(AGENT_EXE)], env=dev.env, stdin=subprocess.DEVNULL,
                         stdout=subprocess.DEVNULL, stderr=w)
    os.close(w)
    try:
        dev.frpc.wait_starts(1, timeout=60)
        sim.set_relays([relay("b")])
        dev.frpc.wait_starts(2, timeout=60)  # the next refresh saw the change
        os.set_blocking(r, False)
        text = b""
        changed = b"INFO relay or route configuration changed; restarting tunnel clients\n"
        deadline = time.monotonic() + 60
        while not re.search(re.escape(changed) + rb".* INFO tunnel clients started relays=1\n", text, re.S) \
                and time.monotonic() < deadline:
            try:
                text += os.read(r, 1 << 16)
            except BlockingIOError:
                time.sleep(0.05)
        lines = [l for l in text.decode("utf-8", "replace").split("\n") if " INFO " in l or " WARN " in l]
        assert [l.split(" ", 3)[3] for l in lines] == [
            "tunnel clients started relays=1",
            "relay or route configuration changed; restarting tunnel clients",
            "tunnel clients started relays=1"], text[-4096:]
        p.send_signal(signal.SIGINT)
        assert p.wait(timeout=90) == 0
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
        os.close(r)
    wait_until(lambda: dev.clients() == [], timeout=60, what="the tunnel clients to end")


def test_killed_agent_takes_its_clients_along(sim, wine_agent, tmp_path):
    sim.set_relays([relay("relay-a"), relay("relay-b", "# fake_frpc: mode=ignore-int\n")])
    dev = Device(tmp_path, sim.url, device_id=DEVICE_ID)
    a = wine_agent([], dev.env)
    a.wait_for(r" INFO tunnel clients started relays=2$", timeout=60)
    dev.frpc.wait_starts(2)
    assert len(dev.clients()) == 2
    a.signal(signal.SIGKILL)
    a.wait()
    # The agent's job is closed with its last handle, and the job kills them.
    wait_until(lambda: dev.clients() == [], timeout=60, what="the tunnel clients to end")


def spawned_lines(path):
    """The lines of a spawning client's record: (first pid, second pid, error of the second start)."""
    text = path.read_text() if path.exists() else ""
    return [tuple(int(x) for x in line.split()) for line in text.splitlines()]


@pytest.mark.parametrize("stop", ["ctrl-c", "kill"])
def test_what_a_client_starts_ends_with_its_set(sim, wine_agent, tmp_path, stop):
    """A client that starts two processes without a console, the second one also
    asking to leave the job (the unit tests' program, with their part "spawn"): a
    restart of the set and the agent's stop (Ctrl-C, or the agent killed) end them
    with the client, though no Ctrl-C can reach them."""
    spawned = tmp_path / "spawned.txt"
    sim.set_relays([relay("relay-a")])
    dev = Device(tmp_path, sim.url, device_id=DEVICE_ID, FRPC_PATH=winpath(BUILD / "unit_tests.exe"),
                 TAVRIN_TEST_CHILD="spawn:" + winpath(spawned))
    a = wine_agent([], dev.env)
    a.wait_for(r" INFO tunnel clients started relays=1$", timeout=60)
    wait_until(lambda: len(spawned_lines(spawned)) == 1, what="the client's record")
    # The start that asks to leave the job is refused (access denied); the
    # other one runs beside the client, which is found by its command line.
    assert [line[1:] for line in spawned_lines(spawned)] == [(0, 5)]
    first = wait_until(lambda: (lambda found: found if len(found) == 2 else None)(dev.clients()),
                       what="the client and the process it started")

    sim.set_relays([relay("relay-a", "#")])
    a.wait_for(r" INFO tunnel clients started relays=1$", count=2, timeout=60)
    wait_until(lambda: len(spawned_lines(spawned)) == 2, what="the next client's record")
    # The next set started only once the whole first one had ended.
    wait_until(lambda: not any(pid_alive(p) for p in first), timeout=30, what="the first set to be gone")
    assert len(dev.clients()) == 2

    if stop == "ctrl-c":
        a.signal(signal.SIGINT)
        assert a.wait(timeout=90) == 0
        assert a.log_lines("ERROR") == []
    else:
        a.signal(signal.SIGKILL)
        a.wait()
    wait_until(lambda: dev.clients() == [], timeout=60, what="the second set to be gone")


def tls_device(tmp_path, s, host):
    """A device of the https simulator `s` as https://HOST:PORT, trusting the
    test CA through a CA file."""
    return Device(tmp_path, f"https://{host}:{s.port}", SSL_CERT_FILE=winpath(s.ca_file))


@pytest.mark.parametrize("listen,host", [
    ("127.0.0.1", "127.0.0.1"),  # an IPv4-address name of the certificate
    ("::1", "[::1]"),            # an IPv6-address name
    ("127.0.0.1", "localhost"),  # a DNS name
])
def test_https_control_plane_by_address_or_name_with_a_ca_file(make_sim, wine_agent, tmp_path,
                                                               listen, host):
    s = make_sim(tls=True, host=listen)
    s.set_relays([relay("relay-a")])
    dev = tls_device(tmp_path, s, host)
    a = wine_agent([], dev.env)
    device_id = a.wait_for(r" INFO device activated device_id=", timeout=60)[0].rsplit("=", 1)[1]
    a.wait_for(r" INFO tunnel clients started relays=1$", timeout=60)
    assert dev.id_file.read_text() == device_id + "\n"
    assert [r["path"] for r in s.requests()][:3] == \
        ["/v1/agent/activate", "/v1/agent/ip-report", "/v1/agent/config"]
    assert a.log_lines("WARN") == [] and a.log_lines("ERROR") == []


@pytest.mark.parametrize("host", ["127.0.0.1", "localhost"])
def test_https_certificate_for_another_name_is_refused(make_sim, wine_agent, tmp_path, host):
    # Signed by the trusted CA, but for wrong.example.com only: neither the
    # address nor the name is among its names.
    s = make_sim(tls=True, cert="wrongname")
    dev = tls_device(tmp_path, s, host)
    a = wine_agent([], dev.env)
    a.wait_for(r" WARN device activation failed ", timeout=60)
    diag = json.loads((dev.var / "diagnostic.json").read_text())
    assert (diag["stage"], diag["error_code"]) == ("agent_activation", "tls_verification_failed")
    assert s.requests() == [] and dev.id_file.read_text() == ""
