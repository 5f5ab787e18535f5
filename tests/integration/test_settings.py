"""Command line, environment and setting files, the entry point's outcomes and
the stop signals, through the real binary."""
import json
import os
import re
import signal
import subprocess

import pytest

from conftest import AGENT, LOG_RE, VERSION, base_env, run_agent

TOKEN = "tok-settings-SECRET-42"
VALID_ID = "0b5e2f0c-3c1a-4d2e-9f00-1234567890ab"
UPPER_ID = "6F9619FF-8B86-4011-B42D-00C04FC964FF"
UUID4_RE = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")
ENOENT = "No such file or directory"
NO_DIAGNOSTIC = "no pending diagnostic is available"
DIAG_ENDPOINT = "/v1/agent/onboarding-diagnostic"

# The usage text for an environment that sets only FRPC_PATH (padded, to show
# that defaults are trimmed) and DEVICE_ID_FILE.
USAGE = """Usage of tavrin-agent:
  -config-path string
    \tpath used for generated frpc configuration (default "/var/lib/tavrin/frpc.toml")
  -control-api-url string
    \tcontrol-plane base URL (default "https://api.tavrin.net")
  -device-id string
    \tdevice id assigned by the control plane
  -device-id-file string
    \tread the device id from this file (default "/etc/tavrin/device.id")
  -device-token-file string
    \tread the device token from this file
  -diagnostic-path string
    \tpath used for the latest structured diagnostic
  -frpc-path string
    \tpath to the frpc executable (default "/opt/frpc")
  -installation-id-file string
    \tstable local installation id file (default "/etc/tavrin/install.id")
  -no-proxy-file string
    \tread the optional proxy bypass list from this file
  -oem-voucher-file string
    \toptional factory-installed OEM voucher file
  -proxy-url-file string
    \tread the optional outbound proxy URL from this file
  -status-path string
    \tpath used for non-sensitive local status (default "/var/lib/tavrin/status.json")
  -submit-diagnostics
    \tsubmit the latest structured diagnostic and exit
  -version
    \tprint Agent version and exit
"""


def usage_env(**extra):
    return base_env(FRPC_PATH="  /opt/frpc  ", DEVICE_ID_FILE="/etc/tavrin/device.id", **extra)


def log_value(v):
    """An attribute value as the agent writes it (ASCII texts)."""
    if v and not any(c in ' ="\\' or ord(c) < 0x20 or ord(c) == 0x7f for c in v):
        return v
    return '"' + v.replace("\\", "\\\\").replace('"', '\\"').replace("\n", "\\n").replace("\t", "\\t") + '"'


class Device:
    """A device's files under a temp dir, and an environment that keeps
    everything the agent may write inside it."""

    def __init__(self, tmp_path, api_url="http://127.0.0.1:9"):
        self.dir = tmp_path
        self.install_id = tmp_path / "etc" / "install.id"
        self.config = tmp_path / "var" / "frpc.toml"
        self.diagnostic = tmp_path / "var" / "diagnostic.json"
        (tmp_path / "etc").mkdir(exist_ok=True)
        (tmp_path / "var").mkdir(exist_ok=True)
        self.api_url = api_url

    def env(self, **extra):
        values = dict(DEVICE_TOKEN=TOKEN, CONTROL_API_URL=self.api_url,
                      INSTALLATION_ID_FILE=str(self.install_id), FRPC_CONFIG_PATH=str(self.config),
                      STATUS_PATH=str(self.dir / "var" / "status.json"))
        values.update(extra)
        return base_env(**values)

    def file(self, name, content):
        p = self.dir / name
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_text(content)
        return p

    def missing(self, name):
        return self.dir / "nowhere" / name


def run(args, env, cwd=None):
    rc, out, err = run_agent(args, env, cwd=cwd)
    assert TOKEN not in err and TOKEN not in out, "the device token must never be printed"
    return rc, out, err


def log_lines(err):
    return [l for l in err.splitlines() if LOG_RE.match(l)]


def assert_rejected(result, message, prefix=False):
    """Exit 1, nothing on stdout, and the ERROR line as the last line of stderr."""
    rc, out, err = result
    assert rc == 1, err
    assert out == ""
    last = err.splitlines()[-1]
    m = LOG_RE.match(last)
    assert m and m.group(1) == "ERROR", err
    head = "agent configuration rejected error="
    assert m.group(2).startswith(head), err
    got = m.group(2)[len(head):]
    if prefix:
        assert got.startswith('"' + message), last
    else:
        assert got == log_value(message), last
    assert len(log_lines(err)) == 1, err


def assert_settings_only_error(result, message, prefix=False):
    """A rejection by the loader itself: the ERROR line is all of stderr."""
    assert_rejected(result, message, prefix)
    assert len(result[2].splitlines()) == 1, result[2]


def assert_accepted(result):
    """Settings accepted in submission mode with no stored diagnostic: the run
    gets as far as the submission, which finds nothing to send."""
    rc, out, err = result
    lines = err.splitlines()
    assert rc == 1 and out == "", err
    assert len(lines) == 1, err
    m = LOG_RE.match(lines[0])
    assert m and m.group(1) == "ERROR", err
    assert m.group(2) == "diagnostic submission failed error=" + log_value(NO_DIAGNOSTIC), err


# ---- version ----------------------------------------------------------------

@pytest.mark.parametrize("args", [["-version"], ["--version"], ["-version=true"], ["-version", "rest", "-bogus"],
                                  ["-submit-diagnostics", "--version=T"]])
def test_version_needs_nothing_else(agent_bin, tmp_path, args):
    dev = Device(tmp_path)
    env = dev.env(DEVICE_TOKEN=None, DEVICE_TOKEN_FILE=str(tmp_path),  # a directory: unreadable
                  DEVICE_ID_FILE=str(dev.missing("device.id")), MAX_ACTIVE_RELAYS="many",
                  CONFIG_REFRESH_SECONDS="1", PROXY_URL="ftp://nope")
    rc, out, err = run(args, env)
    assert (rc, out, err) == (0, f"{VERSION}\n", "")
    assert not dev.install_id.exists()


def test_version_write_failure_is_a_settings_failure(agent_bin, tmp_path):
    if not os.path.exists("/dev/full"):
        pytest.skip("no /dev/full")
    with open("/dev/full", "wb") as full:
        p = subprocess.run([AGENT, "-version"], env=Device(tmp_path).env(), stdout=full,
                           stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, timeout=30)
    err = p.stderr.decode()
    assert_rejected((p.returncode, "", err), "write /dev/stdout: No space left on device")


# ---- command line -------------------------------------------------------------

@pytest.mark.parametrize("args,message", [
    (["-bogus"], "flag provided but not defined: -bogus"),
    (["-version", "--nope=1"], "flag provided but not defined: -nope"),
    (["-config-path"], "flag needs an argument: -config-path"),
    (["-version=yes"], 'invalid boolean value "yes" for -version: parse error'),
    (["--submit-diagnostics="], 'invalid boolean value "" for -submit-diagnostics: parse error'),
    (["---version"], "bad flag syntax: ---version"),
    (["-=x"], "bad flag syntax: -=x"),
])
def test_malformed_command_line(agent_bin, tmp_path, args, message):
    result = run(args, usage_env())
    rc, out, err = result
    assert_rejected(result, message)
    assert err.startswith(message + "\n" + USAGE), err
    assert len(err.splitlines()) == 1 + USAGE.count("\n") + 1


@pytest.mark.parametrize("args", [["-h"], ["-help"], ["--help"], ["--h"], ["-version", "-h"]])
def test_help_request_prints_usage_then_rejects(agent_bin, args):
    result = run(args, usage_env())
    assert_rejected(result, "flag: help requested")
    assert result[2].startswith(USAGE)
    assert len(result[2].splitlines()) == USAGE.count("\n") + 1


def test_command_line_beats_environment_and_stops_at_first_non_flag(agent_bin, tmp_path):
    dev = Device(tmp_path)
    bad = dev.missing("env-token")
    good = dev.file("tok", "  " + TOKEN + "\n")
    # DEVICE_TOKEN_FILE names a missing file; the command line replaces it.
    # After "--" (and after a non-flag) nothing is parsed, not even a bad flag.
    env = dev.env(DEVICE_TOKEN=None, DEVICE_TOKEN_FILE=str(bad))
    assert_accepted(run(["-submit-diagnostics", "--device-token-file", str(good), "--", "-bogus"], env))
    assert_accepted(run(["-device-token-file=" + str(bad), "-submit-diagnostics",
                         "-device-token-file", str(good), "stop", "-bogus"], env))
    assert_settings_only_error(run(["-submit-diagnostics"], env), f"read DEVICE_TOKEN_FILE: open {bad}: {ENOENT}")


# ---- device token -------------------------------------------------------------

def test_token_rules(agent_bin, tmp_path):
    dev = Device(tmp_path)
    blank = dev.file("blank-token", " \t\n \n")
    missing = dev.missing("token")
    required = "DEVICE_TOKEN or --device-token-file is required"
    cases = [
        # (extra env, args, expected error or None for accepted)
        (dict(DEVICE_TOKEN=None), [], required),
        (dict(DEVICE_TOKEN=" \t "), [], required),
        (dict(DEVICE_TOKEN=None), ["-device-token-file", str(blank)], required),
        (dict(DEVICE_TOKEN=None), ["-device-token-file", str(missing)],
         f"read DEVICE_TOKEN_FILE: open {missing}: {ENOENT}"),
        (dict(DEVICE_TOKEN=None, DEVICE_TOKEN_FILE="  " + str(missing) + " "), [],
         f"read DEVICE_TOKEN_FILE: open {missing}: {ENOENT}"),
        # A token in the environment means the file is never opened.
        (dict(DEVICE_TOKEN="  " + TOKEN + "  "), ["-device-token-file", str(missing)], None),
        # No token: the missing device id file is not even looked at.
        (dict(DEVICE_TOKEN=None), ["-device-id-file", str(dev.missing("id"))], required),
    ]
    for extra, args, want in cases:
        result = run(["-submit-diagnostics", *args], dev.env(**extra))
        if want is None:
            assert_accepted(result)
        else:
            assert_settings_only_error(result, want)
    # In run mode a rejected token stops the start before the installation id is made.
    assert_settings_only_error(run([], dev.env(DEVICE_TOKEN=None)), required)
    assert not dev.install_id.exists()


def test_unreadable_token_file_keeps_the_cause(agent_bin, tmp_path):
    dev = Device(tmp_path)
    assert_settings_only_error(run(["-device-token-file", str(tmp_path)], dev.env(DEVICE_TOKEN=None)),
                               "read DEVICE_TOKEN_FILE: ", prefix=True)


# ---- device id ----------------------------------------------------------------

def test_device_id_rules(agent_bin, tmp_path):
    dev = Device(tmp_path)
    missing = dev.missing("device.id")
    upper = dev.file("upper.id", UPPER_ID + "\n")
    blank = dev.file("blank.id", "  \n")
    garbage = dev.file("garbage.id", "not-a-uuid\n")
    invalid = "DEVICE_ID or --device-id must be a valid UUID"
    read_missing = f"read DEVICE_ID_FILE: open {missing}: {ENOENT}"
    cases = [
        # (mode args, extra env, args, expected error or None for accepted)
        ([], {}, ["-device-id-file", str(missing)], read_missing),
        (["-submit-diagnostics"], {}, ["-device-id-file", str(missing)], None),
        (["-submit-diagnostics"], {"DEVICE_ID_FILE": str(missing)}, [], None),
        (["-submit-diagnostics"], {}, ["-device-id-file", str(upper)], None),
        (["-submit-diagnostics"], {}, ["-device-id-file", str(blank)], None),
        (["-submit-diagnostics"], {}, ["-device-id-file", str(garbage)], invalid),
        (["-submit-diagnostics"], {"DEVICE_ID": "garbage"}, [], invalid),
        (["-submit-diagnostics"], {}, ["-device-id", "{" + VALID_ID + "}"], invalid),
        (["-submit-diagnostics"], {}, ["-device-id", VALID_ID.replace("-4d2e-", "-0d2e-")], invalid),
        (["-submit-diagnostics"], {"DEVICE_ID": "  " + UPPER_ID + "\n"}, [], None),
        # An id from the environment means the file is not opened (here a
        # directory, which could not be read).
        (["-submit-diagnostics"], {"DEVICE_ID": VALID_ID}, ["-device-id-file", str(tmp_path)], None),
        # An empty id on the command line wins over DEVICE_ID: the file is consulted.
        ([], {"DEVICE_ID": VALID_ID}, ["--device-id=", "-device-id-file", str(missing)], read_missing),
        (["-submit-diagnostics"], {"DEVICE_ID": VALID_ID}, ["-device-id", " ", "-device-id-file", str(garbage)],
         invalid),
    ]
    for mode, extra, args, want in cases:
        result = run([*mode, *args], dev.env(**extra))
        if want is None:
            assert_accepted(result)
        else:
            assert_settings_only_error(result, want)
    # The device id is checked before the installation id is made.
    assert not dev.install_id.exists()


def test_unreadable_device_id_file_fails_in_both_modes(agent_bin, tmp_path):
    dev = Device(tmp_path)
    for mode in ([], ["-submit-diagnostics"]):
        assert_settings_only_error(run([*mode, "-device-id-file", str(tmp_path)], dev.env()),
                                   "read DEVICE_ID_FILE: ", prefix=True)


# ---- installation id and voucher ---------------------------------------------

def test_installation_id_is_not_touched_in_submission_mode(agent_bin, tmp_path):
    dev = Device(tmp_path)
    blocker = dev.file("blocker", "a file, not a directory\n")
    # In submission mode even an impossible path is not looked at.
    assert_accepted(run(["-submit-diagnostics", "-installation-id-file", str(blocker / "install.id")], dev.env()))
    assert_accepted(run(["-submit-diagnostics"], dev.env()))
    assert not dev.install_id.exists()


def test_installation_id_failure_rejects_run_mode(agent_bin, tmp_path):
    dev = Device(tmp_path)
    blocker = dev.file("blocker", "a file, not a directory\n")
    assert_settings_only_error(run(["-installation-id-file", str(blocker / "install.id")], dev.env()),
                               "load installation id: ", prefix=True)


def test_installation_id_has_its_place_in_the_order_of_checks(agent_bin, tmp_path):
    dev = Device(tmp_path)
    # Made before the later settings are checked, it stays when one of them is rejected.
    assert_settings_only_error(run([], dev.env(MAX_ACTIVE_RELAYS="many")),
                               "MAX_ACTIVE_RELAYS must be between 0 and 8")
    stored = dev.install_id.read_text()
    assert UUID4_RE.match(stored[:-1]), stored
    # Its failure wins over a later setting's.
    blocker = dev.file("blocker", "a file, not a directory\n")
    assert_settings_only_error(run(["-installation-id-file", str(blocker / "install.id")],
                                   dev.env(MAX_ACTIVE_RELAYS="many")),
                               "load installation id: ", prefix=True)


def test_voucher_rules(agent_bin, tmp_path):
    dev = Device(tmp_path)
    for args in (["-oem-voucher-file", str(dev.missing("voucher"))], ["-oem-voucher-file", "  "]):
        assert_accepted(run(["-submit-diagnostics", *args], dev.env()))
    assert_accepted(run(["-submit-diagnostics"], dev.env(OEM_VOUCHER_FILE=str(dev.missing("voucher")))))
    assert_settings_only_error(run(["-submit-diagnostics", "-oem-voucher-file", str(tmp_path)], dev.env()),
                               "read OEM voucher file: ", prefix=True)


# ---- refresh period and relay limit ------------------------------------------

# The text gets an "s" appended: "1m30" is 90 s, but "2m" reads as 2 ms and
# "1h" as the malformed "1hs".
REFRESH_ACCEPTED = ["30", "5", "+5", "7.5", "1m30", "1h0m5", "5.000", ""]
REFRESH_REJECTED = ["4.9", "0", "-10", "10s", "abc", " 30", "30 ", "+4", "1e1", ".", "5m-1", "4.999999999",
                    "2m", "1h"]


@pytest.mark.parametrize("text", REFRESH_ACCEPTED + REFRESH_REJECTED)
def test_refresh_period(agent_bin, tmp_path, text):
    result = run(["-submit-diagnostics"], Device(tmp_path).env(CONFIG_REFRESH_SECONDS=text))
    if text in REFRESH_ACCEPTED:
        assert_accepted(result)
    else:
        assert_settings_only_error(result, "CONFIG_REFRESH_SECONDS must be at least 5")


RELAYS_ACCEPTED = [" 3 ", "0", "+8", "-0", "8", "007", "", " \t\n"]
RELAYS_REJECTED = ["-1", "9", "2.5", "abc", "+", "-", "0x1", "1_0", "3 4", "99999999999999999999999",
                   "-99999999999999999999999", "\u0663"]


@pytest.mark.parametrize("text", RELAYS_ACCEPTED + RELAYS_REJECTED)
def test_relay_limit(agent_bin, tmp_path, text):
    result = run(["-submit-diagnostics"], Device(tmp_path).env(MAX_ACTIVE_RELAYS=text))
    if text in RELAYS_ACCEPTED:
        assert_accepted(result)
    else:
        assert_settings_only_error(result, "MAX_ACTIVE_RELAYS must be between 0 and 8")


# ---- proxy URL and bypass list ------------------------------------------------

def test_proxy_settings(agent_bin, tmp_path):
    dev = Device(tmp_path)
    good_file = dev.file("proxy-good", "  socks5://127.0.0.1:1080\n")
    bad_file = dev.file("proxy-bad", "http://127.0.0.1:3128/?q=1\n")
    no_proxy = dev.file("no-proxy", " localhost,.example.net \n")
    missing = dev.missing("proxy")
    invalid, scheme = "proxy URL is invalid", "proxy URL must use http, https, or socks5"
    cases = [
        # (extra env, args, expected error or None for accepted)
        ({"PROXY_URL": " http://127.0.0.1:3128 "}, [], None),
        ({"PROXY_URL": "   "}, [], None),
        ({"PROXY_URL": "ftp://127.0.0.1:21"}, [], scheme),
        ({"PROXY_URL": "http://"}, [], invalid),
        # The file wins over the variable, for better and for worse.
        ({"PROXY_URL": "ftp://127.0.0.1:21"}, ["-proxy-url-file", str(good_file)], None),
        ({"PROXY_URL": "http://127.0.0.1:3128"}, ["-proxy-url-file", str(bad_file)], invalid),
        ({"PROXY_URL": "http://127.0.0.1:3128"}, ["-proxy-url-file", str(missing)],
         f"read PROXY_URL file: open {missing}: {ENOENT}"),
        ({"PROXY_URL_FILE": str(missing)}, [], f"read PROXY_URL file: open {missing}: {ENOENT}"),
        # A blank file setting means the variable decides.
        ({"PROXY_URL": "ftp://127.0.0.1:21"}, ["-proxy-url-file", "  "], scheme),
        # The bypass list: file, else variable; a missing file is an error,
        # but the proxy is checked first.
        ({"NO_PROXY": "*"}, ["-no-proxy-file", str(no_proxy)], None),
        ({}, ["-no-proxy-file", str(missing)], f"read NO_PROXY file: open {missing}: {ENOENT}"),
        ({"PROXY_URL": "gopher://x"}, ["-no-proxy-file", str(missing)], scheme),
        ({"NO_PROXY_FILE": str(missing)}, [], f"read NO_PROXY file: open {missing}: {ENOENT}"),
    ]
    for extra, args, want in cases:
        result = run(["-submit-diagnostics", *args], dev.env(**extra))
        if want is None:
            assert_accepted(result)
        else:
            assert_settings_only_error(result, want)


# ---- settings errors never reach the network ----------------------------------

def test_rejected_settings_send_nothing(agent_bin, sim, tmp_path):
    dev = Device(tmp_path, sim.url)
    dev.file("var/diagnostic.json", '{"event_id":"0f8fad5b-d9cb-469f-a165-70867728950e","stage":"agent_activation",'
                                    '"error_code":"activation_failed","occurred_at":"2026-03-01T10:20:30Z"}\n')
    for mode in ([], ["-submit-diagnostics"]):
        for extra in ({"MAX_ACTIVE_RELAYS": "9"}, {"PROXY_URL": "ftp://x"}, {"DEVICE_TOKEN": ""},
                      {"CONFIG_REFRESH_SECONDS": "1"}):
            rc, _, err = run(mode, dev.env(**extra))
            assert rc == 1 and "agent configuration rejected" in err
    assert sim.requests() == []
    assert dev.diagnostic.exists()


# ---- what the accepted settings become, as the control plane sees them --------

def diagnostic_record():
    return ('{"event_id":"0f8fad5b-d9cb-469f-a165-70867728950e","stage":"agent_activation",'
            '"error_code":"activation_failed","occurred_at":"2026-03-01T10:20:30Z"}\n')


def header_of(req, name):
    return [v for k, v in req["headers"] if k.lower() == name.lower()]


@pytest.mark.parametrize("where", ["beside-config", "env-trimmed", "flag", "config-without-dir"])
def test_submission_uses_the_loaded_settings(agent_bin, sim, tmp_path, where):
    dev = Device(tmp_path)
    token_file = dev.file("etc/token", "\n  " + TOKEN + " \n")
    id_file = dev.file("etc/device.id", " " + UPPER_ID + "\n")
    env = dev.env(DEVICE_TOKEN=None, CONTROL_API_URL=None)
    args = ["-submit-diagnostics", "-device-token-file", str(token_file), "-device-id-file", str(id_file),
            "-control-api-url", sim.url + "///"]
    cwd = None
    if where == "beside-config":
        diag = dev.diagnostic
    elif where == "env-trimmed":
        diag = tmp_path / "elsewhere" / "d.json"
        env["DIAGNOSTIC_PATH"] = " " + str(diag) + "\t"
    elif where == "flag":
        diag = tmp_path / "flagged.json"
        env["DIAGNOSTIC_PATH"] = str(dev.missing("ignored.json"))
        args += ["-diagnostic-path", str(diag)]
    else:
        cwd = tmp_path / "cwd"
        cwd.mkdir()
        diag = cwd / "diagnostic.json"
        args += ["-config-path", "frpc.toml"]
    diag.parent.mkdir(parents=True, exist_ok=True)
    diag.write_text(diagnostic_record())

    rc, out, err = run(args, env, cwd=cwd)
    assert rc == 0, err
    assert out == ""
    lines = err.splitlines()
    assert len(lines) == 1 and LOG_RE.match(lines[0]).group(2) == "diagnostic submitted", err
    reqs = sim.requests()
    assert [(r["method"], r["path"]) for r in reqs] == [("POST", DIAG_ENDPOINT)]
    assert header_of(reqs[0], "Authorization") == ["Bearer " + TOKEN]
    # Trimmed, letters kept as written.
    assert header_of(reqs[0], "X-Tavrin-Device-Id") == [UPPER_ID]
    assert not diag.exists()
    assert not dev.install_id.exists()


def test_run_mode_settings_reach_activation_and_stop_signals(agent_bin, sim, agent_process, tmp_path):
    sim.script("POST", "/v1/agent/activate", [{"status": 503, "body": "busy"}], repeat=True)
    dev = Device(tmp_path, sim.url)
    dev.install_id = tmp_path / "etc" / "deeper" / "install.id"
    id_file = dev.file("etc/device.id", "")
    voucher = dev.file("etc/voucher", "\t V-1234 \n")
    env = dev.env(DEVICE_TOKEN="  " + TOKEN + " ", INSTALLATION_ID_FILE=str(dev.install_id),
                  DEVICE_ID_FILE=str(id_file), OEM_VOUCHER_FILE=str(voucher))
    a = agent_process([], env)
    a.wait_for(r" WARN device activation failed ")

    # The installation id was made on this first start and is what activation sends.
    stored = dev.install_id.read_text()
    assert stored.endswith("\n") and UUID4_RE.match(stored[:-1]), stored
    reqs = sim.requests("/v1/agent/activate")
    body = json.loads(reqs[0]["body"])
    assert body["installation_id"] == stored[:-1]
    assert body["oem_voucher"] == "V-1234"
    assert header_of(reqs[0], "Authorization") == ["Bearer " + TOKEN]
    assert header_of(reqs[0], "X-Tavrin-Device-Id") == []

    # A stray SIGUSR2 does not end the agent; SIGINT then stops it quietly.
    a.signal(signal.SIGUSR2)
    a.signal(signal.SIGINT)
    assert a.wait() == 0
    assert a.log_lines("ERROR") == []
    assert a.stdout_lines == []
    assert TOKEN not in "\n".join(a.lines)

    # The next start keeps the stored id.
    sim.reset()
    sim.script("POST", "/v1/agent/activate", [{"status": 503, "body": "busy"}], repeat=True)
    b = agent_process([], env)
    b.wait_for(r" WARN device activation failed ")
    assert json.loads(sim.requests("/v1/agent/activate")[0]["body"])["installation_id"] == stored[:-1]
    assert dev.install_id.read_text() == stored
    b.signal(signal.SIGTERM)
    assert b.wait() == 0
    assert b.log_lines("ERROR") == []


def test_second_signal_does_not_cut_the_stop_short(agent_bin, sim, agent_process, tmp_path, fake_frpc, frpc_log):
    relay = {"relay_node": "relay-a", "server_addr": "relay-a.example.net:7000",
             "frpc_toml": 'serverAddr = "relay-a.example.net"\nserverPort = 7000\n# fake_frpc: mode=ignore-int\n'}
    sim.set_relays([relay])
    dev = Device(tmp_path, sim.url)
    env = dev.env(DEVICE_ID=VALID_ID, FRPC_PATH=fake_frpc, **frpc_log.env())
    a = agent_process([], env)
    a.wait_for(r" INFO tunnel clients started relays=1$")
    frpc_log.wait_starts(1)

    a.signal(signal.SIGTERM)
    # The client has been asked to stop and ignored it: the grace period runs.
    frpc_log.wait_for(lambda log: log.records("signal"), what="the ignored interrupt")
    a.signal(signal.SIGINT)
    a.signal(signal.SIGTERM)
    # Neither later signal ends the agent: it finishes the orderly stop (the
    # client is killed after the grace period) and exits with status 0.
    assert a.wait(timeout=60) == 0
    assert a.log_lines("ERROR") == []
    assert [r["pid"] for r in frpc_log.records("stop")] == []
