"""The Windows build under Wine: the agent (build-windows/tavrin-agent.exe) and
the Windows stand-in tunnel client (fake_frpc.exe), against the control-plane
simulator of the integration suite on 127.0.0.1.

Windows processes under Wine are unix processes whose command line reads as
the Windows one; a test finds its tunnel clients by the configuration paths
in it (`wine_processes`). Windows process ids in fake_frpc's records are not
unix pids.
"""
import importlib.util
import os
import pathlib
import signal
import subprocess
import sys
import tempfile
import time

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
INTEGRATION = ROOT / "tests" / "integration"
sys.path.insert(0, str(INTEGRATION))

BUILD = ROOT / os.environ.get("TAVRIN_WINDOWS_BUILD_DIR", "build-windows")
AGENT_EXE = BUILD / "tavrin-agent.exe"
FAKE_FRPC_EXE = BUILD / "fake_frpc.exe"
WINE = "/usr/bin/wine"
WINEPREFIX = os.environ.get("WINEPREFIX") or str(BUILD / "wine")

pytest_plugins = ["sim_fixtures"]


def _load_integration_conftest():
    """The integration suite's agent helpers, in a module of their own whose
    program is Wine (the agent's .exe then comes first among the arguments)."""
    found = importlib.util.spec_from_file_location("integration_conftest", INTEGRATION / "conftest.py")
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    module.AGENT = WINE
    return module


integration = _load_integration_conftest()
LOG_RE = integration.LOG_RE
full_pipe = integration.full_pipe


def winpath(p):
    """The Windows form of a unix path, through Wine's Z: drive."""
    return "Z:" + str(p).replace("/", "\\")


def wine_env(**extra):
    """A minimal environment (as the integration suite's) plus what Wine needs."""
    return integration.base_env(WINEPREFIX=WINEPREFIX, WINEDEBUG="-all",
                                HOME=os.environ.get("HOME", "/root"), **extra)


def wine(*args, env=None, timeout=120, check=True):
    """Runs a Windows program of the prefix (sc, net, cmd ...) to its end;
    returns (returncode, output). The output goes through a file, not a pipe:
    Wine's own background programs, which a first start launches, inherit it
    and would hold a pipe open long after the program has ended."""
    with tempfile.TemporaryFile() as out:
        p = subprocess.run([WINE, *map(str, args)], env=env or wine_env(), stdout=out, stderr=out,
                           timeout=timeout, stdin=subprocess.DEVNULL)
        out.seek(0)
        text = out.read().decode("utf-8", "replace")
    if check and p.returncode != 0:
        raise AssertionError(f"wine {' '.join(map(str, args))} exited {p.returncode}:\n{text}")
    return p.returncode, text


def pid_alive(pid):
    """True while the process exists and is not a zombie."""
    try:
        stat = pathlib.Path(f"/proc/{pid}/stat").read_text()
    except (FileNotFoundError, ProcessLookupError):
        return False
    return stat[stat.rindex(")") + 2:].split(" ", 1)[0] not in ("Z", "X")


def wine_processes(marker):
    """Unix pids of the live processes whose command line (arguments joined by
    spaces) holds `marker`."""
    found = []
    for d in pathlib.Path("/proc").iterdir():
        if not d.name.isdigit():
            continue
        try:
            cmdline = (d / "cmdline").read_bytes().replace(b"\0", b" ")
        except OSError:
            continue
        if marker.encode() in cmdline and pid_alive(int(d.name)):
            found.append(int(d.name))
    return found


def wait_until(pred, timeout=60, what="condition"):
    deadline = time.monotonic() + timeout
    while True:
        value = pred()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise AssertionError(f"timed out after {timeout}s waiting for {what}")
        time.sleep(0.1)


@pytest.fixture(scope="session")
def wine_ready():
    """The built programs and a started Wine prefix (its first start makes it)."""
    for exe in (AGENT_EXE, FAKE_FRPC_EXE):
        if not exe.exists():
            pytest.fail(f"{exe} is not built; run scripts/windows/build.sh")
    # The server, with Wine's background programs, is started here, and stays a
    # minute after its last program: each test's programs neither pay for the
    # start nor have their output pipes inherited by those background programs.
    # (It declines, harmlessly, when one runs already.)
    subprocess.run(["wineserver", "-p60"], env=wine_env(), timeout=60, stderr=subprocess.DEVNULL)
    wine("cmd", "/c", "exit", "0", timeout=300)
    return WINEPREFIX


class WineAgent(integration.AgentProcess):
    """tavrin-agent.exe under Wine; log lines as with the Linux agent."""

    def __init__(self, args, env, cwd=None):
        super().__init__([str(AGENT_EXE), *args], env, cwd)

    # SIGTERM does not reach a Windows program under Wine; SIGINT arrives as
    # CTRL_C_EVENT.
    stop_signal = signal.SIGINT
    stop_timeout = 30


@pytest.fixture
def wine_agent(wine_ready):
    """Factory for WineAgent; every agent started is stopped at the end of the test."""
    started = []

    def start(args, env, cwd=None):
        a = WineAgent(args, env, cwd)
        started.append(a)
        return a

    yield start
    for a in started:
        a.stop()


def run_agent(args, env, timeout=120):
    """Runs tavrin-agent.exe to its end; returns (returncode, stdout, stderr) as text."""
    p = subprocess.run([WINE, str(AGENT_EXE), *args], env=env, capture_output=True, timeout=timeout,
                       stdin=subprocess.DEVNULL)
    return p.returncode, p.stdout.decode("utf-8", "replace"), p.stderr.decode("utf-8", "replace")
