"""The MSI (scripts/windows/msi.sh) under Wine's msiexec: installed with a
token file against the simulator, upgraded by a higher version of the same
program, refused as a downgrade, and removed. The package and the service
test (test_service.py) share the service name and the data folder: each test
here starts and ends with neither installed."""
import pathlib
import re
import shutil
import subprocess
import sys

import pytest

from conftest import AGENT_EXE, FAKE_FRPC_EXE, ROOT, WINEPREFIX, wait_until, wine, wine_processes, winpath
from frpc_fixtures import FrpcLog
from test_service import DATA_DIR, LOG, SERVICE, log_lines, query, remove_service

sys.path.insert(0, str(ROOT / "scripts" / "lib"))
import agent_version as version_h  # noqa: E402  (the one reader of src/base/version.h)

PROGRAM_DIR = pathlib.Path(WINEPREFIX) / "drive_c" / "Program Files" / "Tavrin"
UNINSTALL_KEY = r"HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall"
SAVED_KEY = r"HKLM\SOFTWARE\Tavrin\Agent"
SERVICE_KEY = r"HKLM\System\CurrentControlSet\Services\TavrinAgent"
ACTIVATE = "/v1/agent/activate"
TOKEN = "tok-msi-secret-7f3a"
AGENT_MARKER = r"Tavrin\tavrin-agent.exe"  # in the installed service's command line


def agent_version():
    return tuple(version_h.agent_version().split("."))


@pytest.fixture(scope="module")
def msis(tmp_path_factory, wine_ready):
    """The agent packaged as its own version and as the next patch version."""
    major, minor, patch = agent_version()
    out = tmp_path_factory.mktemp("msi")
    built = {}
    for name, version in (("old", f"{major}.{minor}.{patch}"), ("new", f"{major}.{minor}.{int(patch) + 1}")):
        path = out / f"tavrin-agent-{version}-x64.msi"
        subprocess.run(["bash", str(ROOT / "scripts" / "windows" / "msi.sh"), "--version", version,
                        "--output", str(path)], check=True, capture_output=True, timeout=300)
        built[name] = (version, path)
    return built


def products():
    """Product code -> version of every installed Tavrin Agent."""
    _, out = wine("reg", "query", UNINSTALL_KEY, check=False)
    found = {}
    for key in re.findall(r"^(HKEY\S*\\Uninstall\\\{[0-9A-Fa-f-]+\})\s*$", out, re.M):
        _, entry = wine("reg", "query", key, check=False)
        if re.search(r"DisplayName\s+REG_SZ\s+Tavrin Agent\s*$", entry, re.M):
            version = re.search(r"DisplayVersion\s+REG_SZ\s+(\S+)", entry)
            found[key.rsplit("\\", 1)[1]] = version.group(1) if version else None
    return found


def clean():
    for code in products():
        wine("msiexec", "/x", code, "/qn", check=False, timeout=300)
    remove_service()
    wine("reg", "delete", SAVED_KEY, "/f", check=False)
    shutil.rmtree(PROGRAM_DIR, ignore_errors=True)
    shutil.rmtree(DATA_DIR, ignore_errors=True)


@pytest.fixture
def clean_machine(wine_ready):
    clean()
    yield
    clean()


def msiexec(*args, log):
    """msiexec quietly, with its verbose log in `log`; returns its exit code."""
    rc, _ = wine("msiexec", *map(str, args), "/qn", "/l*v", winpath(log), check=False, timeout=300)
    return rc


def service_config():
    """The service manager's record of the service (what `sc qc` shows on
    Windows; Wine's sc has no qc): value name -> data as `reg query` prints it."""
    _, out = wine("reg", "query", SERVICE_KEY)
    return {m.group(1): m.group(2) for m in re.finditer(r"^\s{4}(\S+)\s{4}REG_\w+\s{4}(.*?)\s*$", out, re.M)}


def msi_log_text(path):
    raw = pathlib.Path(path).read_bytes()
    return raw.decode("utf-16" if raw[:2] in (b"\xff\xfe", b"\xfe\xff") else "utf-8", "replace")


def service_pids():
    return wine_processes(AGENT_MARKER)


def test_install_without_a_token_fails_and_leaves_no_service(sim, msis, clean_machine, tmp_path):
    rc = msiexec("/i", msis["old"][1], f"CONTROLAPIURL={sim.url}", log=tmp_path / "msi.log")
    assert rc != 0
    assert query() is None
    assert products() == {}
    assert not (PROGRAM_DIR / "tavrin-agent.exe").exists()
    # The install step says why, in the agent's log where an administrator looks.
    assert any(" ERROR install failed " in l and "no device token: install with TOKENFILE=" in l
               for l in log_lines()), log_lines()
    assert sim.requests(ACTIVATE) == []


def test_install_upgrade_downgrade_and_removal(sim, msis, clean_machine, tmp_path):
    frpc = FrpcLog(tmp_path / "frpc.log")
    sim.set_relays([{"relay_node": "relay-a", "server_addr": "relay-a.example.net:7000",
                     "frpc_toml": f'serverAddr = "relay-a.example.net"\n# fake_frpc: log={winpath(frpc.path)}\n'}])
    token_file = tmp_path / "token.txt"
    token_file.write_text(f"  {TOKEN}\r\n")
    old_version, old_msi = msis["old"]
    new_version, new_msi = msis["new"]

    # --- install
    rc = msiexec("/i", old_msi, f"TOKENFILE={winpath(token_file)}", f"CONTROLAPIURL={sim.url}",
                 f"FRPCPATH={winpath(FAKE_FRPC_EXE)}", log=tmp_path / "install.log")
    assert rc == 0, "\n".join(log_lines()[-20:])
    assert list(products().values()) == [old_version]
    assert (PROGRAM_DIR / "tavrin-agent.exe").read_bytes() == AGENT_EXE.read_bytes()
    config = service_config()
    data = r"C:\ProgramData\Tavrin"
    assert config["ImagePath"] == (
        rf'"C:\Program Files\Tavrin\tavrin-agent.exe" -device-token-file "{data}\device.token"'
        rf' -device-id-file "{data}\device.id" -frpc-path "{winpath(FAKE_FRPC_EXE)}"'
        rf' -control-api-url "{sim.url}"'), config
    assert (config["Start"], config["Type"], config["ErrorControl"]) == ("0x2", "0x10", "0x1"), config  # automatic, own process
    assert config["ObjectName"] == r"NT SERVICE\TavrinAgent", config
    assert config["PreshutdownTimeout"] == "0x4e20", config  # 20 s
    wait_until(lambda: (q := query()) and q[0] == "RUNNING", timeout=90, what="the service to run")
    frpc.wait_starts(1, timeout=90)
    wait_until(lambda: (DATA_DIR / "device.id").read_text().strip(), timeout=60, what="the device id")
    device_id = (DATA_DIR / "device.id").read_text().strip()
    assert len(sim.requests(ACTIVATE)) == 1
    assert (DATA_DIR / "device.token").read_text() == TOKEN
    # The token stays in its file: not on a command line, not in a log.
    assert wine_processes(TOKEN) == []
    assert TOKEN not in msi_log_text(tmp_path / "install.log")
    assert TOKEN not in LOG.read_text(encoding="utf-8")
    assert any(" INFO install: configured the service " in l for l in log_lines()), log_lines()
    (pid_before,) = service_pids()

    # --- upgrade: nothing given again
    rc = msiexec("/i", new_msi, log=tmp_path / "upgrade.log")
    assert rc == 0, "\n".join(log_lines()[-20:])
    assert list(products().values()) == [new_version]
    assert service_config()["ImagePath"] == config["ImagePath"]
    wait_until(lambda: (q := query()) and q[0] == "RUNNING", timeout=90, what="the upgraded service to run")
    (pid_after,) = wait_until(lambda: [p for p in service_pids() if p != pid_before] or None, timeout=90,
                              what="the new service process")
    assert pid_before not in service_pids()
    wait_until(lambda: len(frpc.records("start")) >= 2, timeout=90, what="the new service's tunnel client")
    assert (DATA_DIR / "device.id").read_text().strip() == device_id
    assert len(sim.requests(ACTIVATE)) == 1

    # --- downgrade: refused, the newer one stays
    rc = msiexec("/i", old_msi, log=tmp_path / "downgrade.log")
    assert rc != 0
    # The refusal's message (Wine's quiet msiexec does not log it).
    conditions = subprocess.run(["msiinfo", "export", str(old_msi), "LaunchCondition"], check=True,
                                capture_output=True, text=True).stdout
    assert re.search(r"^NOT WIX_DOWNGRADE_DETECTED\tA newer version of Tavrin Agent is already installed", conditions,
                     re.M), conditions
    assert list(products().values()) == [new_version]
    assert query()[0] == "RUNNING" and service_pids() == [pid_after]

    # --- removal: service and program gone, the device's files stay
    rc = msiexec("/x", new_msi, log=tmp_path / "remove.log")
    assert rc == 0, msi_log_text(tmp_path / "remove.log")[-4000:]
    assert query() is None
    assert products() == {}
    assert not (PROGRAM_DIR / "tavrin-agent.exe").exists()
    wait_until(lambda: service_pids() == [], timeout=60, what="the agent to end")
    assert (DATA_DIR / "device.token").read_text() == TOKEN
    assert (DATA_DIR / "device.id").read_text().strip() == device_id
