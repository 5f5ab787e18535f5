"""tavrin-agent.exe as the TavrinAgent service under Wine's service manager:
installed with `sc create`, started and stopped with `net start`/`net stop`,
its log in %ProgramData%\\Tavrin\\tavrin-agent.log."""
import pathlib
import re
import shutil
import time

import pytest

from conftest import (AGENT_EXE, BUILD, FAKE_FRPC_EXE, LOG_RE, WINEPREFIX, wait_until, wine, wine_processes,
                      winpath)
from frpc_fixtures import FrpcLog

SERVICE = "TavrinAgent"
SERVICE_CONTROL_EXE = BUILD / "service_control.exe"
DATA_DIR = pathlib.Path(WINEPREFIX) / "drive_c" / "ProgramData" / "Tavrin"
LOG = DATA_DIR / "tavrin-agent.log"


def query():
    """The service's state name, its exit code and its own exit code; None when not installed."""
    rc, out = wine("sc", "query", SERVICE, check=False)
    state = re.search(r"STATE\s*:\s*\d+\s+(\w+)", out)
    if rc != 0 or not state:
        return None
    win32 = re.search(r"WIN32_EXIT_CODE\s*:\s*(\d+)", out)
    specific = re.search(r"SERVICE_EXIT_CODE\s*:\s*(\d+)", out)
    return state.group(1), int(win32.group(1)), int(specific.group(1))


def wait_stopped():
    return wait_until(lambda: (q := query()) and q[0] == "STOPPED" and q, timeout=90,
                      what="the service to stop")


def remove_service():
    q = query()
    if q is None:
        return
    if q[0] != "STOPPED":
        wine("net", "stop", SERVICE, check=False)
        wait_stopped()
    wine("sc", "delete", SERVICE)


def log_lines():
    return LOG.read_text(encoding="utf-8").splitlines() if LOG.exists() else []


@pytest.fixture
def install(wine_ready):
    """Installs the service with the agent's arguments; removes it (and its
    files under ProgramData) afterwards."""
    remove_service()
    shutil.rmtree(DATA_DIR, ignore_errors=True)

    def create(args):
        command = " ".join([winpath(AGENT_EXE), *args])
        wine("sc", "create", SERVICE, "binpath=", command)

    yield create
    remove_service()
    shutil.rmtree(DATA_DIR, ignore_errors=True)


def install_with_one_relay(sim, install, tmp_path, toml_head=""):
    """Installs the service against the simulator with one relay, whose
    configuration starts with `toml_head`; returns the stand-in's log and the
    configuration path. A service's programs see the service manager's
    environment, not the test's: the stand-in learns its log from its
    configuration."""
    frpc = FrpcLog(tmp_path / "frpc.log")
    sim.set_relays([{"relay_node": "relay-a", "server_addr": "relay-a.example.net:7000",
                     "frpc_toml": f'{toml_head}serverAddr = "relay-a.example.net"\n'
                                  f'# fake_frpc: log={winpath(frpc.path)}\n'}])
    (tmp_path / "token").write_text("tok-service-secret\n")
    (tmp_path / "device.id").write_text("")
    config = tmp_path / "var" / "frpc.toml"
    install(["-device-token-file", winpath(tmp_path / "token"), "-device-id-file", winpath(tmp_path / "device.id"),
             "-control-api-url", sim.url, "-frpc-path", winpath(FAKE_FRPC_EXE), "-config-path", winpath(config)])
    return frpc, config


def test_service_runs_the_agent_and_stops_it(sim, install, tmp_path):
    frpc, config = install_with_one_relay(sim, install, tmp_path)
    wine("net", "start", SERVICE)
    start = frpc.wait_starts(1, timeout=60)[0]
    assert start["argv"][-2:] == ["-c", winpath(config)]
    assert query()[0] == "RUNNING"
    wait_until(lambda: any(" INFO tunnel clients started relays=1" in l for l in log_lines()), what="the log line")
    assert any(" INFO device activated device_id=" in l for l in log_lines())
    # The agent's own lines, and the client's (fake_frpc writes one at start).
    assert all(LOG_RE.match(l) or l.startswith("fake_frpc: ") for l in log_lines()), log_lines()
    # Files without a setting of their own go to %ProgramData%\Tavrin.
    assert (DATA_DIR / "install.id").exists() and (DATA_DIR / "status.json").exists()
    client = "-c " + winpath(config)  # in the client's command line
    assert len(wine_processes(client)) == 1

    wine("net", "stop", SERVICE)
    assert wait_stopped()[1:] == (0, 0)
    assert wine_processes(client) == []
    assert wine_processes(winpath(tmp_path / "token")) == []  # the agent itself
    assert not [l for l in log_lines() if " ERROR " in l], log_lines()


def test_service_logs_its_clients_output_and_runs_them_in_the_data_folder(sim, install, tmp_path):
    # A service has no console: the client's standard output and error go to
    # the service's log, each line whole and ending in "\n" (the client writes
    # "\r\n"), and a last line without its line end is written when the
    # service ends.
    frpc, config = install_with_one_relay(sim, install, tmp_path,
                                          "# fake_frpc: say=hello-7 tail=last-words\n")
    wine("net", "start", SERVICE)
    start = frpc.wait_starts(1, timeout=60)[0]
    assert start["cwd"].rstrip("\\").lower() == "c:\\programdata\\tavrin", start["cwd"]
    said = ["fake_frpc: started " + winpath(config), "fake_frpc stdout: hello-7", "fake_frpc stderr: hello-7"]
    wait_until(lambda: all(l in log_lines() for l in said), what="the client's lines in the log")

    wine("net", "stop", SERVICE)
    assert wait_stopped()[1:] == (0, 0)
    wait_until(lambda: "last-words" in log_lines(), what="the client's last line in the log")
    assert wine_processes(winpath(tmp_path / "token")) == []
    lines = log_lines()
    assert [l for l in lines if not LOG_RE.match(l)] == [*said, "last-words"], lines
    assert b"\r" not in LOG.read_bytes()
    assert not [l for l in lines if " WARN " in l or " ERROR " in l], lines


def test_service_that_cannot_start_reports_the_agents_exit_code(install):
    install(["-no-such-flag"])
    wine("net", "start", SERVICE, check=False)
    state, win32, specific = wait_stopped()
    assert (win32, specific) == (1066, 1)  # ERROR_SERVICE_SPECIFIC_ERROR, the agent's status 1
    wait_until(lambda: any(" ERROR agent configuration rejected " in l for l in log_lines()), what="the log line")


def test_stop_pending_advances_its_checkpoint_while_a_client_holds_the_stop(sim, install, tmp_path):
    # The client ignores Ctrl-C: the stop takes the whole 5 s grace.
    frpc, _ = install_with_one_relay(sim, install, tmp_path, "# fake_frpc: mode=ignore-int\n")
    wine("net", "start", SERVICE)
    frpc.wait_starts(1, timeout=60)

    wine("sc", "stop", SERVICE)
    checkpoints = []
    while True:
        rc, out = wine("sc", "query", SERVICE, check=False)
        state = re.search(r"STATE\s*:\s*\d+\s+(\w+)", out).group(1)
        if state != "STOP_PENDING":
            break
        checkpoints.append(int(re.search(r"CHECKPOINT\s*:\s*(0x[0-9a-fA-F]+|\d+)", out).group(1), 0))
    assert state == "STOPPED", out
    assert wait_stopped()[1:] == (0, 0)
    # Seen during the grace: the checkpoint only ever moves forward, and moves.
    assert checkpoints == sorted(checkpoints) and len(set(checkpoints)) >= 2, checkpoints
    assert [r["signal"] for r in frpc.records("signal")] == ["CTRL_C_EVENT"]


def test_paramchange_asks_the_running_service_for_a_round(sim, install, tmp_path):
    # Wine's IP helper takes the address and interface change registrations
    # but never delivers a notice: the early round that shows here is the one
    # the control asks for. The refresh period is the default 30 s.
    frpc, _ = install_with_one_relay(sim, install, tmp_path)
    wine("net", "start", SERVICE)
    frpc.wait_starts(1, timeout=60)
    wait_until(lambda: any(" INFO tunnel clients started relays=1" in l for l in log_lines()), what="the log line")
    before = len(sim.requests("/v1/agent/ip-report"))
    fetches = len(sim.requests("/v1/agent/config"))
    t0 = time.time()
    _, out = wine(SERVICE_CONTROL_EXE, SERVICE, "paramchange")
    accepted = int(re.search(r"controls accepted (0x[0-9a-f]+)", out).group(1), 16)
    assert accepted & 0x8, out  # SERVICE_ACCEPT_PARAMCHANGE
    # Within 20 s, so before the 30 s tick: at most 5 s after the first round.
    wait_until(lambda: len(sim.requests("/v1/agent/ip-report")) > before, timeout=20, what="a report after the control")
    print(f"paramchange: report {time.time() - t0:.3f} s after the control (the 5 s bound included)")
    # Report, then fetch, as a timed round; the same relay list starts nothing.
    wait_until(lambda: len(sim.requests("/v1/agent/config")) > fetches, timeout=20, what="the round's fetch")
    assert len(sim.requests("/v1/agent/ip-report")) == before + 1
    assert len(frpc.starts()) == 1
    assert query()[0] == "RUNNING"
    assert not [l for l in log_lines() if " WARN " in l or " ERROR " in l], log_lines()
