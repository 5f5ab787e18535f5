"""Activation, address report and configuration fetch against the simulator.

Each test runs tests/drivers/op_probe, which builds the agent with the
real settings loader and runs one operation; the simulator records what the
agent sent and answers as scripted.
"""
import contextlib
import json
import os
import pathlib
import re
import shutil
import stat
import subprocess
import tomllib

import pytest

import conftest
from conftest import VERSION, base_env
from sim_fixtures import header

PROBE = conftest.BUILD / "op_probe"
TOKEN = "tok-7d1f0c2e-not-for-logs"
DEVICE_ID = "7c9e6679-7425-40de-944b-e07fc1f90ae7"
PLATFORM = "openwrt" if os.path.lexists("/etc/openwrt_release") else "linux"
ACTIVATE = "/v1/agent/activate"
REPORT = "/v1/agent/ip-report"
CONFIG = "/v1/agent/config"
UPDATED_AT = r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{0,8}[1-9])?Z"


@pytest.fixture(scope="session")
def probe_bin():
    if not PROBE.exists():
        pytest.fail(f"{PROBE} is not built")
    return str(PROBE)


class Probe:
    def __init__(self, binary, sim, tmp):
        self.binary = binary
        self.sim = sim
        self.tmp = pathlib.Path(tmp)
        self.install_file = self.tmp / "etc" / "install.id"
        self.status_file = self.tmp / "var" / "status.json"

    def run(self, op, *extra, env=None, timeout=60):
        """Runs one operation; returns (result dict, stderr text)."""
        args = [self.binary, op,
                "--installation-id-file", str(self.install_file),
                "--config-path", str(self.tmp / "var" / "frpc.toml"),
                "--control-api-url", self.sim.url,
                "--status-path", str(self.status_file), *extra]
        e = base_env(DEVICE_TOKEN=TOKEN)
        e.update(env or {})
        p = subprocess.run(args, env=e, cwd=self.tmp, capture_output=True, timeout=timeout,
                           stdin=subprocess.DEVNULL)
        stderr = p.stderr.decode("utf-8", "replace")
        assert p.returncode == 0, f"op_probe exited {p.returncode}: {stderr}"
        lines = p.stdout.decode().splitlines()
        assert len(lines) == 1, p.stdout
        assert TOKEN not in stderr
        return json.loads(lines[0]), stderr


@pytest.fixture
def probe(probe_bin, sim, tmp_path):
    return Probe(probe_bin, sim, tmp_path)


def empty_id_file(tmp_path, content=""):
    f = tmp_path / "etc" / "device.id"
    f.parent.mkdir(parents=True, exist_ok=True)
    f.write_text(content)
    return f


def log_lines(stderr, level, message):
    rx = re.compile(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d " + level + " " + re.escape(message) + r"( |$)")
    return [l for l in stderr.splitlines() if rx.match(l)]


def answer(obj, status=200):
    return {"status": status, "body": obj if isinstance(obj, str) else json.dumps(obj)}


# ---------------------------------------------------------------- activation


@pytest.mark.parametrize("voucher", [None, "  OEM-voucher 1\n"])
def test_activation_request_and_saved_id(probe, sim, tmp_path, voucher):
    id_file = empty_id_file(tmp_path)
    extra = ["--device-id-file", str(id_file)]
    if voucher is not None:
        (tmp_path / "voucher").write_text(voucher)
        extra += ["--oem-voucher-file", str(tmp_path / "voucher")]

    res, stderr = probe.run("activate", *extra)

    assert res["ok"] is True, res
    assigned = sim.devices()[0]["device_id"]
    assert res["device_id"] == assigned
    assert id_file.read_bytes() == (assigned + "\n").encode()
    assert stat.S_IMODE(id_file.stat().st_mode) == 0o600
    (line,) = log_lines(stderr, "INFO", "device activated")
    assert line.endswith(f"INFO device activated device_id={assigned}")

    install_id = probe.install_file.read_text().strip()
    (req,) = sim.requests(ACTIVATE)
    assert req["method"] == "POST"
    want_voucher = "" if voucher is None else "OEM-voucher 1"
    assert req["body"] == (
        '{"client_version":"%s","installation_id":"%s","oem_voucher":"%s","platform":"%s"}'
        % (VERSION, install_id, want_voucher, PLATFORM)).encode()
    names = sorted(k.lower() for k, _ in req["headers"])
    assert header(req, "Authorization") == [f"Bearer {TOKEN}"]
    assert header(req, "Content-Type") == ["application/json"]
    assert "x-tavrin-device-id" not in names
    assert "user-agent" not in names and "accept" not in names


def test_activation_keeps_upper_case_id_and_ignores_extra_members(probe, sim, tmp_path):
    upper = "7C9E6679-7425-40DE-944B-E07FC1F90AE7"
    id_file = empty_id_file(tmp_path)
    sim.script("POST", ACTIVATE, [answer({"device_id": upper, "plan": {"x": [1, 2]}, "note": None})])
    res, _ = probe.run("activate", "--device-id-file", str(id_file))
    assert res["ok"] is True, res
    assert res["device_id"] == upper
    assert id_file.read_text() == upper + "\n"


INVALID_IDS = {
    "version digit 0": "7c9e6679-7425-00de-944b-e07fc1f90ae7",
    "version digit 6": "7c9e6679-7425-60de-944b-e07fc1f90ae7",
    "variant c": "7c9e6679-7425-40de-c44b-e07fc1f90ae7",
    "surrounding spaces": " 7c9e6679-7425-40de-944b-e07fc1f90ae7 ",
    "trailing line feed": "7c9e6679-7425-40de-944b-e07fc1f90ae7\n",
    "braces": "{7c9e6679-7425-40de-944b-e07fc1f90ae7}",
    "urn": "urn:uuid:7c9e6679-7425-40de-944b-e07fc1f90ae7",
    "no hyphens": "7c9e6679742540de944be07fc1f90ae7",
    "empty": "",
}


@pytest.mark.parametrize("bad", list(INVALID_IDS.values()), ids=list(INVALID_IDS))
def test_activation_rejects_invalid_ids(probe, sim, tmp_path, bad):
    id_file = empty_id_file(tmp_path)
    sim.script("POST", ACTIVATE, [answer({"device_id": bad})])
    res, stderr = probe.run("activate", "--device-id-file", str(id_file))
    assert res == {**res, "ok": False, "error": "control plane returned an invalid device id",
                   "device_id": "", "retry_after": "10s", "action": ""}
    assert id_file.read_bytes() == b""
    assert not log_lines(stderr, "INFO", "device activated")


@pytest.mark.parametrize("body", [
    "<html><body>ok</body></html>",
    "",
    '{"device_id": 42}',
    '["7c9e6679-7425-40de-944b-e07fc1f90ae7"]',
    # A valid id whose JSON value does not end within the 64 KiB read limit.
    '{"device_id":"7c9e6679-7425-40de-944b-e07fc1f90ae7","pad":"' + "x" * 70000 + '"}',
], ids=["html", "empty", "number id", "array", "beyond limit"])
def test_activation_undecodable_success_body(probe, sim, tmp_path, body):
    id_file = empty_id_file(tmp_path)
    sim.script("POST", ACTIVATE, [answer(body)])
    res, _ = probe.run("activate", "--device-id-file", str(id_file))
    assert res["ok"] is False
    assert res["error"] and res["error"] != "control plane returned an invalid device id"
    assert "http_status" not in res
    assert res["device_id"] == ""
    assert id_file.read_bytes() == b""


def test_activation_without_device_id_file(probe, sim):
    res, _ = probe.run("activate")
    assert res["ok"] is False
    assert res["error"] == "--device-id-file is required for automatic activation"
    assert res["device_id"] == ""
    # Nothing was asked: an answer would be a new device that could not be kept.
    assert sim.requests(ACTIVATE) == []


@contextlib.contextmanager
def immutable(path):
    """Makes `path` refuse changes, also for root (immutable attribute): a
    directory takes no new entries, a file cannot be replaced."""
    if os.geteuid() != 0:
        if not path.is_dir():
            pytest.skip("only root can make a file immutable")
        path.chmod(0o555)
        try:
            yield
        finally:
            path.chmod(0o755)
        return
    if not shutil.which("chattr"):
        pytest.skip("chattr is not available")
    r = subprocess.run(["chattr", "+i", str(path)], capture_output=True)
    if r.returncode != 0:
        pytest.skip(f"cannot make a file immutable here: {r.stderr.decode().strip()}")
    try:
        yield
    finally:
        subprocess.run(["chattr", "-i", str(path)], check=True)


def test_activation_asks_nothing_while_the_id_cannot_be_stored(probe, sim, tmp_path):
    # Asking anyway would enrol a new device on every attempt.
    id_dir = tmp_path / "locked"
    id_dir.mkdir()
    id_file = id_dir / "device.id"
    id_file.write_text("\n")  # blank: not activated yet
    with immutable(id_dir):
        res, stderr = probe.run("activate", "--device-id-file", str(id_file))
    assert res["ok"] is False
    assert res["error"].startswith(f"device id file {id_file} cannot be written: open {id_dir}/.frpc-"), res
    assert res["os_errno"] != 0  # the file system's cause is still attached
    assert res["device_id"] == ""
    assert res["retry_after"] == "10s"
    assert sim.requests(ACTIVATE) == []
    assert id_file.read_text() == "\n"
    assert [p.name for p in id_dir.iterdir()] == ["device.id"]


def test_activation_save_failure_keeps_old_content_and_holds_the_id(probe, sim, tmp_path):
    id_dir = tmp_path / "etc"
    id_dir.mkdir()
    id_file = id_dir / "device.id"
    id_file.write_text("\n")
    with immutable(id_file):  # the folder takes files, but this one cannot be replaced
        res, stderr = probe.run("activate", "--device-id-file", str(id_file))
    assert res["ok"] is False
    assert res["error"].startswith("save assigned device id: "), res
    assert len(res["error"]) > len("save assigned device id: ")
    assert res["os_errno"] != 0
    assert res["retry_after"] == "10s"
    # The control plane assigned an id: it is held for the rest of the run.
    assert len(sim.requests(ACTIVATE)) == 1
    assert res["device_id"] == sim.devices()[0]["device_id"]
    assert id_file.read_text() == "\n"
    assert not log_lines(stderr, "INFO", "device activated")
    assert sorted(p.name for p in id_dir.iterdir()) == ["device.id", "install.id", "install.id.lock"]


@pytest.mark.parametrize("status,body,text,code,delay", [
    (403, {"error": {"code": "  DEVICE_QUOTA_EXCEEDED ", "message": "buy\n  more"}},
     "control plane activation returned HTTP 403 (device_quota_exceeded): buy more",
     "device_quota_exceeded", "5m0s"),
    (409, {"error": {"code": "device_record_limit_exceeded"}},
     "control plane activation returned HTTP 409 (device_record_limit_exceeded)",
     "device_record_limit_exceeded", "5m0s"),
    (400, {"error": {"code": "bad-token", "message": "not shown"}},
     "control plane activation returned HTTP 400", "", "10s"),
    (502, "<html>Bad Gateway</html>", "control plane activation returned HTTP 502", "", "10s"),
    (201, {"device_id": DEVICE_ID}, "control plane activation returned HTTP 201", "", "10s"),
], ids=["quota", "record limit", "hyphen code", "html", "201 is no success"])
def test_activation_refused(probe, sim, tmp_path, status, body, text, code, delay):
    id_file = empty_id_file(tmp_path)
    sim.script("POST", ACTIVATE, [answer(body, status)])
    res, _ = probe.run("activate", "--device-id-file", str(id_file))
    assert res["ok"] is False
    assert res["error"] == text
    assert res["http_status"] == status
    assert res["code"] == code
    assert res["retry_after"] == delay
    hints = {"device_quota_exceeded": "请购买套餐，或在控制台永久删除不再使用的设备后重试",
             "device_record_limit_exceeded": "请联系管理员调整设备档案安全上限后重试"}
    assert res["action"] == hints.get(code, "")
    assert id_file.read_bytes() == b""


def test_activation_error_body_cut_at_4096_bytes(probe, sim, tmp_path):
    id_file = empty_id_file(tmp_path)
    body = json.dumps({"error": {"code": "device_quota_exceeded", "message": "m" * 5000}})
    sim.script("POST", ACTIVATE, [answer(body, 403)])
    res, _ = probe.run("activate", "--device-id-file", str(id_file))
    assert res["error"] == "control plane activation returned HTTP 403"
    assert res["retry_after"] == "10s"


# ---------------------------------------------------------------- address report


def test_report_body_and_headers(probe, sim):
    mine, _ = probe.run("globalipv6")
    res, _ = probe.run("report", "--device-id", DEVICE_ID)
    assert res["ok"] is True, res
    (req,) = sim.requests(REPORT)
    assert req["method"] == "POST"
    assert req["body"] == ('{"client_version":"%s","ipv6":"%s"}' % (VERSION, mine["ipv6"])).encode()
    assert header(req, "Authorization") == [f"Bearer {TOKEN}"]
    assert header(req, "X-Tavrin-Device-Id") == [DEVICE_ID]
    assert header(req, "Content-Type") == ["application/json"]


@pytest.mark.parametrize("status", [201, 204, 404, 500])
def test_report_other_status_fails(probe, sim, status):
    sim.script("POST", REPORT, [{"status": status, "body": ""}])
    res, _ = probe.run("report", "--device-id", DEVICE_ID)
    assert res["ok"] is False
    assert res["error"] == f"control plane returned HTTP {status}"


@pytest.mark.parametrize("status", [200, 503])
def test_report_with_large_body(probe, sim, status):
    sim.script("POST", REPORT, [{"status": status, "body_size": 64 * 1024 * 1024}])
    res, _ = probe.run("report", "--device-id", DEVICE_ID)
    assert res["ok"] is (status == 200), res
    if status != 200:
        assert res["error"] == f"control plane returned HTTP {status}"


# ---------------------------------------------------------------- fetch


def relay(name, server="", toml=None):
    return {"relay_node": name, "server_addr": server,
            "frpc_toml": toml if toml is not None else f'serverAddr = "{name.strip()}.example.net"\n'}


def fetch(probe, *extra, env=None):
    return probe.run("fetch", "--device-id", DEVICE_ID, *extra, env=env)


def test_fetch_default_answer_and_status_file(probe, sim):
    res, stderr = fetch(probe)
    assert res["ok"] is True, res
    assert [r["relay_node"] for r in res["relays"]] == ["relay-a", "relay-b"]
    assert [r["server_addr"] for r in res["relays"]] == ["relay-a.example.net:7000", "relay-b.example.net:7000"]
    assert all(r["frpc_toml"].startswith('serverAddr = "') for r in res["relays"])
    assert not log_lines(stderr, "WARN", "write local status failed")

    (req,) = sim.requests(CONFIG)
    assert req["method"] == "GET" and req["body"] == b""
    assert header(req, "Authorization") == [f"Bearer {TOKEN}"]
    assert header(req, "X-Tavrin-Device-Id") == [DEVICE_ID]
    assert header(req, "Content-Type") == []

    content = probe.status_file.read_text()
    assert re.fullmatch(
        r'\{"device_id":"%s","online":true,"plan":\{"product_code":"basic","product_name":"Basic",'
        r'"status":"active","starts_at":"2026-01-01T00:00:00Z","expires_at":"2027-01-01T00:00:00\+08:00"\},'
        r'"updated_at":"%s"\}\n' % (DEVICE_ID, UPDATED_AT), content), content
    assert stat.S_IMODE(probe.status_file.stat().st_mode) == 0o600


@pytest.mark.parametrize("plan,want", [
    (None, None),
    ({"product_code": "pro", "product_name": "Pro & <Max>", "status": "active",
      "starts_at": "2026-03-01T08:00:00+00:00", "extra": 1},
     r'"plan":\{"product_code":"pro","product_name":"Pro \\u0026 \\u003cMax\\u003e","status":"active",'
     r'"starts_at":"2026-03-01T08:00:00Z","expires_at":"0001-01-01T00:00:00Z"\},'),
], ids=["no plan", "partial plan"])
def test_fetch_status_file_plan_forms(probe, sim, plan, want):
    sim.set_relays([relay("r1")], plan=plan)
    res, _ = fetch(probe)
    assert res["ok"] is True, res
    content = probe.status_file.read_text()
    middle = "" if want is None else want
    assert re.fullmatch(r'\{"device_id":"%s","online":true,%s"updated_at":"%s"\}\n'
                        % (DEVICE_ID, middle, UPDATED_AT), content), content


LEGACY_TOML = '\n\nserverAddr = "legacy.example.net"\nserverPort = 7000\n\n'


@pytest.mark.parametrize("body,relays", [
    ({"frpc_toml": LEGACY_TOML}, [("legacy", "", LEGACY_TOML)]),
    ({"frpc_toml": LEGACY_TOML, "relay_configs": None}, [("legacy", "", LEGACY_TOML)]),
    ({"FRPC_TOML": LEGACY_TOML, "relay_configs": []}, [("legacy", "", LEGACY_TOML)]),
    ({"frpc_toml": LEGACY_TOML, "relay_configs": [relay("one", "one:7000", "x = 1\n")]},
     [("one", "one:7000", "x = 1\n")]),
    ({"frpc_toml": " \n\t", "relay_configs": []}, None),
    ({}, None),
    ("null", None),
], ids=["missing list", "null list", "empty list", "list wins", "blank legacy", "empty object", "null"])
def test_fetch_legacy_rule(probe, sim, body, relays):
    sim.script("GET", CONFIG, [answer(body)])
    res, _ = fetch(probe)
    if relays is None:
        assert res["ok"] is False
        assert res["invalid_relay_configuration"] is True
        assert res["error"] == "control plane returned an invalid relay configuration"
        assert not probe.status_file.exists()
    else:
        assert res["ok"] is True, res
        assert [(r["relay_node"], r["server_addr"], r["frpc_toml"]) for r in res["relays"]] == relays
        # The status file is written without a plan when the answer has none.
        assert '"plan"' not in probe.status_file.read_text()


NAME48 = "n" * 47 + "Z"


@pytest.mark.parametrize("relays,want", [
    ([relay(f"r{i}") for i in range(8)], [f"r{i}" for i in range(8)]),
    ([relay(f"r{i}") for i in range(9)], None),
    ([relay(NAME48)], [NAME48]),
    ([relay(NAME48 + "x")], None),
    ([relay("a.b")], None),
    ([relay("a b")], None),
    ([relay("  \u3000")], None),
    ([relay("ok"), relay("bad/name")], None),
    ([relay("Relay"), relay("relay")], ["Relay", "relay"]),
    ([relay(" dup"), relay("dup\u00a0\n")], None),
    ([relay("t", toml="  \n \n")], None),
    ([relay("t", toml="")], None),
    ([relay("c"), relay("b"), relay("a")], ["a", "b", "c"]),
    ([relay("b-2"), relay("B_1"), relay("a"), relay("_x"), relay("-y")], ["-y", "B_1", "_x", "a", "b-2"]),
], ids=["eight", "nine", "48 chars", "49 chars", "dot", "inner space", "blank name", "invalid after valid",
        "case differs", "equal after trim", "blank toml", "empty toml", "descending", "byte order"])
def test_fetch_relay_rules(probe, sim, relays, want):
    sim.set_relays(relays)
    res, _ = fetch(probe)
    if want is None:
        assert res["ok"] is False, res
        assert res["invalid_relay_configuration"] is True
        assert res["error"] == "control plane returned an invalid relay configuration"
        assert not probe.status_file.exists()
    else:
        assert res["ok"] is True, res
        assert [r["relay_node"] for r in res["relays"]] == want
        assert probe.status_file.exists()


def test_fetch_nine_relays_fail_even_with_a_limit(probe, sim):
    sim.set_relays([relay(f"r{i}") for i in range(9)])
    res, _ = fetch(probe, env={"MAX_ACTIVE_RELAYS": "2"})
    assert res["ok"] is False and res["invalid_relay_configuration"] is True


def test_fetch_trims_names_and_addresses_but_not_toml(probe, sim):
    toml = "\n\n[common]\nserverPort = 7000\n\n  "
    sim.set_relays([relay("\u3000 edge-1\t", " \u00a0edge-1.example.net:7000\n", toml)])
    res, _ = fetch(probe)
    assert res["ok"] is True, res
    assert res["relays"] == [{"relay_node": "edge-1", "server_addr": "edge-1.example.net:7000",
                              "frpc_toml": toml}]


@pytest.mark.parametrize("limit,want,logged", [
    ("2", ["a", "b"], True),
    ("3", ["a", "b", "c"], False),
    ("8", ["a", "b", "c"], False),
    ("0", ["a", "b", "c"], False),
    ("1", ["a"], True),
])
def test_fetch_relay_limit(probe, sim, limit, want, logged):
    sim.set_relays([relay("c"), relay("a"), relay("b")])
    res, stderr = fetch(probe, env={"MAX_ACTIVE_RELAYS": limit})
    assert res["ok"] is True, res
    assert [r["relay_node"] for r in res["relays"]] == want
    lines = log_lines(stderr, "INFO", "constrained relay mode enabled")
    if logged:
        assert len(lines) == 1
        assert lines[0].endswith(f"INFO constrained relay mode enabled active_relays={limit}")
    else:
        assert lines == []


PROXY = "http://user:p%40ss@proxy.example:3128"
PROXY_LINE = 'transport.proxyURL = "http://user:p%40ss@proxy.example:3128"'


@pytest.mark.parametrize("no_proxy,proxied", [
    ("*", {"legacy-like"}),
    ("127.0.0.1,relay-b.example.net", {"legacy-like", "relay-a"}),
    ("127.0.0.1", {"legacy-like", "relay-a", "relay-b"}),
], ids=["star", "one host bypassed", "none bypassed"])
def test_fetch_injects_proxy_line(probe, sim, no_proxy, proxied):
    plain = "serverPort = 7000\n"
    replaced = '[common]\n  transport.proxyURL = "socks5://old:1080" # old\nserverPort = 7000\n'
    sim.set_relays([relay("relay-a", "relay-a.example.net:7000", plain),
                    relay("relay-b", "relay-b.example.net", replaced),
                    relay("legacy-like", "", plain)])
    # The control plane itself (127.0.0.1) is reached directly in every case.
    res, _ = fetch(probe, env={"PROXY_URL": PROXY, "NO_PROXY": no_proxy})
    assert res["ok"] is True, res
    got = {r["relay_node"]: r["frpc_toml"] for r in res["relays"]}
    want = {
        "relay-a": PROXY_LINE + "\n" + plain if "relay-a" in proxied else plain,
        "relay-b": ("[common]\n" + PROXY_LINE + "\nserverPort = 7000\n") if "relay-b" in proxied else replaced,
        "legacy-like": PROXY_LINE + "\n" + plain,
    }
    assert got == want


# Every form of relay text the proxy meets: the client must get a file that a
# TOML reader takes, with the proxy in transport.proxyURL and nothing else changed.
PROXY_TABLE = {
    "no-line": 'serverAddr = "a.example.net"\nserverPort = 7000\n\n[[proxies]]\nname = "ssh"\n',
    "dotted-line": 'serverPort = 7000\ntransport.proxyURL = "socks5://old:1080"\ntransport.tls.enable = true\n',
    "indented-with-comment": 'serverPort = 7000\n\t  transport.proxyURL = "x" # from the control plane\n',
    "crlf": 'serverPort = 7000\r\ntransport.proxyURL = "x"\r\n[[proxies]]\r\nname = "ssh"\r\n',
    "commented-out": '# transport.proxyURL = "x"\nserverPort = 7000\n',
    "longer-key": 'transport.proxyURLs = "x"\nserverPort = 7000\n',
    "sub-table": 'serverPort = 7000\n[transport.tls]\nenable = true\n',
    "table-with-key": 'serverPort = 7000\n[transport]\nprotocol = "tcp"\nproxyURL = "x" # old\n[[proxies]]\nname = "a"\n',
    "table-without-key": 'serverPort = 7000\n[ transport ] # how to reach the relay\nprotocol = "tcp"\n\n'
                         '[[proxies]]\nname = "a"\nproxyURL = "not the transport\'s"\n',
    "table-on-last-line": 'serverPort = 7000\n[transport]',
}


def without_proxy_url(doc):
    doc = dict(doc)
    if "transport" in doc:
        transport = {k: v for k, v in doc["transport"].items() if k != "proxyURL"}
        doc.pop("transport")
        if transport:
            doc["transport"] = transport
    return doc


@pytest.mark.parametrize("case", list(PROXY_TABLE))
def test_fetch_proxy_line_keeps_the_text_toml(probe, sim, case):
    text = PROXY_TABLE[case]
    sim.set_relays([relay("r", "r.example.net:7000", text)])
    res, _ = fetch(probe, env={"PROXY_URL": PROXY, "NO_PROXY": "127.0.0.1"})
    assert res["ok"] is True, res
    got = tomllib.loads(res["relays"][0]["frpc_toml"])
    assert got["transport"]["proxyURL"] == "http://user:p%40ss@proxy.example:3128"
    assert without_proxy_url(got) == without_proxy_url(tomllib.loads(text))


LIMIT = 2 * 1024 * 1024
LONG_PASSWORD = "p" * 1800


def proxy_lines(size):
    """Proxy lines that take `size` bytes of the answer (24 each, with the escaped line feed)."""
    return "transport.proxyURL = 1\n" * (size // 24)


@pytest.mark.parametrize("relays,password,accepted", [
    # A 2 MiB answer of proxy lines: each one many times longer as the agent writes it.
    ([proxy_lines(LIMIT - 300)], "pw", False),
    ([proxy_lines(LIMIT - 300)], LONG_PASSWORD, False),
    # Each relay's text well under the limit, but all of them together far above it.
    ([proxy_lines(200 * 1024)] * 8, "twenty-byte-password", False),
    # What an ordinary relay becomes stays far below it.
    (['serverPort = 7000\ntransport.proxyURL = "x"\n'] * 8, LONG_PASSWORD, True),
], ids=["2MiB-short-password", "2MiB-long-password", "8-relays", "ordinary"])
def test_fetch_refuses_relays_the_proxy_would_blow_up(probe, sim, relays, password, accepted):
    sim.set_relays([relay(f"r{i}", f"r{i}.example.net:7000", text) for i, text in enumerate(relays)])
    res, _ = probe.run("fetch-count", "--device-id", DEVICE_ID,
                       env={"PROXY_URL": f"http://user:{password}@proxy.example:3128", "NO_PROXY": "127.0.0.1"})
    if accepted:
        assert res["ok"] is True and res["relay_count"] == len(relays), res
    else:
        assert res["ok"] is False and res["invalid_relay_configuration"] is True, res


def test_status_file_keeps_a_few_kib_of_the_plan(probe, sim):
    name = "<&>\u00ff" * (LIMIT // 6)
    plan = {"product_code": "\u00e9" * 300, "product_name": name, "status": "a" * 256}
    # The plan alone is near the answer's limit.
    sim.script("GET", CONFIG, [answer(json.dumps({"relay_configs": [relay("r1")], "plan": plan},
                                                ensure_ascii=False))])
    res, _ = fetch(probe)
    assert res["ok"] is True, res
    data = probe.status_file.read_bytes()
    assert len(data) < 8 * 1024
    got = json.loads(data)["plan"]
    # Each text is cut at a code point, and says so.
    assert got["product_code"] == "\u00e9" * 256 + "..."
    assert got["product_name"] == ("<&>\u00ff" * 64) + "..."
    assert got["status"] == "a" * 256


def test_fetch_without_proxy_keeps_toml(probe, sim):
    toml = '\ntransport.proxyURL = "http://from-control-plane:1"\n'
    sim.set_relays([relay("r", "", toml)])
    res, _ = fetch(probe, env={"NO_PROXY": "*"})
    assert res["ok"] is True, res
    assert res["relays"][0]["frpc_toml"] == toml


def test_failed_fetch_leaves_status_file(probe, sim):
    res, _ = fetch(probe)
    assert res["ok"] is True, res
    before = probe.status_file.read_bytes()
    before_mtime = probe.status_file.stat().st_mtime_ns
    failures = [
        {"status": 200, "body": json.dumps({"relay_configs": [relay("ok"), relay("bad name")]})},
        {"status": 200, "body": "not json"},
        {"status": 500, "body": "oops"},
    ]
    sim.script("GET", CONFIG, failures)
    for _ in failures:
        res, _ = fetch(probe)
        assert res["ok"] is False, res
    assert probe.status_file.read_bytes() == before
    assert probe.status_file.stat().st_mtime_ns == before_mtime
    assert json.loads(before)["online"] is True


def test_status_write_failure_is_only_a_warning(probe, sim, tmp_path):
    taken = tmp_path / "var" / "status.json"
    (taken / "inside").mkdir(parents=True)  # a directory where the file should go
    res, stderr = fetch(probe)
    assert res["ok"] is True, res
    assert [r["relay_node"] for r in res["relays"]] == ["relay-a", "relay-b"]
    (line,) = log_lines(stderr, "WARN", "write local status failed")
    assert " error=" in line
    assert taken.is_dir()


def test_blank_status_path_writes_nothing(probe, sim, tmp_path):
    res, stderr = fetch(probe, "--status-path", "  ")
    assert res["ok"] is True, res
    assert not log_lines(stderr, "WARN", "write local status failed")
    assert not (tmp_path / "  ").exists()
    assert not probe.status_file.exists()


TWO_MIB = 2 * 1024 * 1024


@pytest.mark.parametrize("body", [
    "not json",
    "",
    json.dumps({"relay_configs": {"relay_node": "a"}}),
    json.dumps({"relay_configs": [{"relay_node": 1, "frpc_toml": "x"}]}),
    json.dumps({"frpc_toml": ["x"]}),
    json.dumps({"relay_configs": [relay("a")], "plan": {"starts_at": "2026-01-01 00:00:00Z"}}),
    json.dumps({"relay_configs": [relay("a")], "plan": "basic"}),
    json.dumps({"relay_configs": [relay("a")], "pad": "x" * TWO_MIB}),
], ids=["not json", "empty", "object for list", "number for name", "array for toml", "space in time",
        "text plan", "beyond 2 MiB"])
def test_fetch_undecodable_answer(probe, sim, body):
    sim.script("GET", CONFIG, [answer(body)])
    res, _ = fetch(probe)
    assert res["ok"] is False, res
    assert res["invalid_relay_configuration"] is False
    assert res["error"] and not res["error"].startswith("control plane returned")
    assert not probe.status_file.exists()


def test_fetch_reads_only_the_first_value(probe, sim):
    body = json.dumps({"relay_configs": [relay("a")], "plan": {"product_code": "p", "expires_at": None},
                       "Unknown": {"deep": [1]}}) + " " * (TWO_MIB + 10) + "garbage"
    sim.script("GET", CONFIG, [answer(body)])
    res, _ = fetch(probe)
    assert res["ok"] is True, res
    assert [r["relay_node"] for r in res["relays"]] == ["a"]
    assert '"expires_at":"0001-01-01T00:00:00Z"' in probe.status_file.read_text()


@pytest.mark.parametrize("status", [204, 201, 404, 503])
def test_fetch_other_status(probe, sim, status):
    sim.script("GET", CONFIG, [{"status": status, "body_size": 0 if status == 204 else 5 * 1024 * 1024}])
    res, _ = fetch(probe)
    assert res["ok"] is False
    assert res["error"] == f"control plane returned HTTP {status}"
    assert not probe.status_file.exists()


# ---------------------------------------------------------------- interfaces


def sh(*args):
    r = subprocess.run(list(args), capture_output=True, text=True)
    if r.returncode != 0:
        raise RuntimeError(f"{' '.join(args)}: {r.stderr.strip()}")
    return r.stdout


@pytest.fixture
def netns():
    name = f"tavrin-cp-{os.getpid()}"
    if shutil.which("ip") is None:
        pytest.skip("the ip tool is not available")
    r = subprocess.run(["ip", "netns", "add", name], capture_output=True, text=True)
    if r.returncode != 0:
        pytest.skip(f"cannot create a network namespace: {r.stderr.strip()}")
    try:
        yield name
    finally:
        subprocess.run(["ip", "netns", "del", name], capture_output=True)


def test_global_ipv6_from_real_interfaces(probe_bin, netns):
    ns = ["ip", "-n", netns]

    def chosen():
        out = subprocess.run(["ip", "netns", "exec", netns, probe_bin, "globalipv6"],
                             capture_output=True, text=True, timeout=30, env=base_env())
        assert out.returncode == 0, out.stderr
        return json.loads(out.stdout)["ipv6"]

    try:
        sh(*ns, "link", "set", "lo", "up")
        sh(*ns, "link", "add", "va", "type", "veth", "peer", "name", "vb")
        sh(*ns, "link", "add", "wa", "type", "veth", "peer", "name", "wb")
    except RuntimeError as e:
        pytest.skip(f"cannot set up interfaces: {e}")

    assert chosen() == ""  # only loopback addresses so far

    sh(*ns, "link", "set", "va", "up")
    sh(*ns, "addr", "add", "192.0.2.10/24", "dev", "va")
    sh(*ns, "addr", "add", "fe80::10/64", "dev", "va", "nodad")
    sh(*ns, "addr", "add", "fd12:3456::10/64", "dev", "va", "nodad")
    sh(*ns, "addr", "add", "2001:db8:ffff::1/64", "dev", "wa", "nodad")  # wa is down
    sh(*ns, "addr", "add", "2001:db8:eeee::1/128", "dev", "lo")
    assert chosen() == ""

    sh(*ns, "addr", "add", "2001:0db8:0002:0000:0000:0000:0000:0007/64", "dev", "va", "nodad")
    assert chosen() == "2001:db8:2::7"

    # A second up interface with a global address: interface order decides.
    sh(*ns, "link", "set", "wa", "up")
    links = json.loads(sh(*ns, "-j", "link", "show"))
    index = {l["ifname"]: l["ifindex"] for l in links}
    first, second = sorted(["va", "wa"], key=index.get)
    want = {"va": "2001:db8:2::7", "wa": "2001:db8:ffff::1"}
    assert chosen() == want[first]

    # Within one interface the system's address order decides.
    sh(*ns, "addr", "del", "2001:db8:2::7/64", "dev", "va")
    sh(*ns, "addr", "del", "2001:db8:ffff::1/64", "dev", "wa")
    sh(*ns, "addr", "add", "2001:db8:aaaa::1/64", "dev", second, "nodad")
    sh(*ns, "addr", "add", "2001:db8:bbbb::2/64", "dev", second, "nodad")
    listed = json.loads(sh(*ns, "-j", "-6", "addr", "show", "dev", second))
    globals_ = [a["local"] for a in listed[0]["addr_info"] if a["local"].startswith("2001:db8:")]
    assert sorted(globals_) == ["2001:db8:aaaa::1", "2001:db8:bbbb::2"]
    assert chosen() == globals_[0]


# ------------------------------------------------- bodies cut after the status

def cut(obj, status=200, promised=4000):
    """An answer whose connection ends right after `obj`, though its headers promised more."""
    a = answer(obj, status)
    a.update({"headers": {"Content-Length": str(promised)}, "cut": True})
    return a


QUOTA = {"error": {"code": "device_quota_exceeded", "message": "buy a plan"}}


@pytest.mark.parametrize("op,path,reply,check", [
    # The status and what arrived of the body count; the failed read is ignored.
    ("activate", ACTIVATE, cut(QUOTA, 403),
     lambda r: r["http_status"] == 403 and r["code"] == "device_quota_exceeded" and r["retry_after"] == "5m0s"),
    ("activate", ACTIVATE, cut({"device_id": DEVICE_ID}), lambda r: r["ok"] and r["device_id"] == DEVICE_ID),
    ("report", REPORT, cut({}), lambda r: r["ok"]),
    ("report", REPORT, cut("", 500), lambda r: r["error"] == "control plane returned HTTP 500"),
    ("fetch", CONFIG, cut("oops", 503), lambda r: r["error"] == "control plane returned HTTP 503"),
    ("fetch", CONFIG, cut({"relay_configs": [relay("r1", toml="a = 1\n")]}), lambda r: r["ok"]),
    # A value that must be decoded and did not arrive whole fails with the read's error.
    ("fetch", CONFIG, cut('{"relay_configs": [{"relay_node": "r1", '),
     lambda r: r["error"].startswith(f'Get "') and "/v1/agent/config" in r["error"]),
    ("activate", ACTIVATE, cut('{"device_id": "7c9e66'), lambda r: r["error"].startswith('Post "')),
], ids=["refusal", "activated", "report 200", "report 500", "fetch 503", "fetch whole value",
        "fetch cut value", "activation cut value"])
def test_body_cut_after_status(probe, sim, tmp_path, op, path, reply, check):
    id_file = empty_id_file(tmp_path)
    sim.script("POST" if op != "fetch" else "GET", path, [reply])
    extra = ["--device-id-file", str(id_file)] if op == "activate" else ["--device-id", DEVICE_ID]
    res, _ = probe.run(op, *extra)
    assert check(res), res
