"""The one-shot diagnostic submission, through the real binary against the simulator."""
import json
import os
import re
import socket
import stat
import subprocess
import time

import pytest

from conftest import AGENT, LOG_RE, VERSION, base_env, run_agent

TOKEN = "tok-diag-7f3a9c"
DEVICE_ID = "6F9619FF-8B86-4011-B42D-00C04FC964FF"
EVENT_ID = "0f8fad5b-d9cb-469f-a165-70867728950e"
ENDPOINT = "/v1/agent/onboarding-diagnostic"
PLATFORM = "openwrt" if os.path.exists("/etc/openwrt_release") else "linux"


def record(event_id=EVENT_ID, stage="configuration_fetch", code="dns_resolution_failed",
           at="2026-03-01T10:20:30.5Z"):
    return ('{"event_id":"%s","stage":"%s","error_code":"%s","occurred_at":"%s"}\n'
            % (event_id, stage, code, at)).encode()


@pytest.fixture
def diag_file(tmp_path):
    return tmp_path / "state" / "diagnostic.json"


def store(path, data):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(data)


def submit_env(sim_url, diag_path, device_id=None):
    return base_env(DEVICE_TOKEN=TOKEN, CONTROL_API_URL=sim_url, DIAGNOSTIC_PATH=str(diag_path),
                    DEVICE_ID=device_id)


def log_lines(stderr):
    lines = [l for l in stderr.splitlines() if l]
    for l in lines:
        assert LOG_RE.match(l), f"not a log line: {l!r}"
        assert TOKEN not in l, "the device token must never be logged"
    return lines


def only_error(stderr, error_text):
    """The run's whole standard error is the one ERROR line with that error."""
    lines = log_lines(stderr)
    assert len(lines) == 1, stderr
    m = LOG_RE.match(lines[0])
    assert m.group(1) == "ERROR"
    want = 'diagnostic submission failed error="%s"' % error_text.replace("\\", "\\\\").replace('"', '\\"')
    assert m.group(2) == want, lines[0]


def submissions(sim):
    return sim.requests(ENDPOINT)


def header_map(req):
    out = {}
    for name, value in req["headers"]:
        out.setdefault(name.lower(), []).append(value)
    return out


@pytest.mark.parametrize("device_id", [DEVICE_ID, None], ids=["with-device-id", "without-device-id"])
@pytest.mark.parametrize("event_id,stored_at,sent_at", [
    (EVENT_ID, "2026-03-01T10:20:30.5Z", "2026-03-01T10:20:30.5Z"),
    # An id in another accepted form goes out as it was stored.
    ("urn:uuid:" + EVENT_ID, "2026-03-01T10:20:30Z", "2026-03-01T10:20:30Z"),
    ("{" + EVENT_ID.upper() + "}", "2026-03-01T10:20:30.123456789Z", "2026-03-01T10:20:30.123456789Z"),
    # A time written by someone else keeps its offset; the fraction loses its trailing zeros.
    (EVENT_ID.replace("-", ""), "2026-03-01T18:20:30.120+08:00", "2026-03-01T18:20:30.12+08:00"),
], ids=["plain", "urn", "braces", "bare-offset"])
def test_accepted_submission_sends_the_record_and_clears_it(agent_bin, sim, diag_file, device_id,
                                                          event_id, stored_at, sent_at):
    store(diag_file, record(event_id=event_id, stage="agent_activation", code="device_quota_exceeded",
                            at=stored_at))

    rc, out, err = run_agent(["-submit-diagnostics"], submit_env(sim.url, diag_file, device_id))

    assert rc == 0, err
    assert out == ""
    lines = log_lines(err)
    assert len(lines) == 1 and LOG_RE.match(lines[0]).group(1, 2) == ("INFO", "diagnostic submitted"), err
    assert not diag_file.exists()
    assert diag_file.parent.is_dir()

    reqs = sim.requests()
    assert [(r["method"], r["path"]) for r in reqs] == [("POST", ENDPOINT)]
    req = reqs[0]
    assert req["body"] == (
        b'{"client_version":"%s","error_code":"device_quota_exceeded","event_id":"%s",'
        b'"occurred_at":"%s","platform":"%s","stage":"agent_activation"}'
        % (VERSION.encode(), event_id.encode(), sent_at.encode(), PLATFORM.encode()))
    headers = header_map(req)
    assert headers["authorization"] == ["Bearer " + TOKEN]
    assert headers["content-type"] == ["application/json"]
    assert headers["content-length"] == [str(len(req["body"]))]
    if device_id:
        assert headers["x-tavrin-device-id"] == [device_id]
    else:
        assert "x-tavrin-device-id" not in headers
    assert "user-agent" not in headers
    assert "accept" not in headers


def test_second_run_finds_nothing_to_send(agent_bin, sim, diag_file):
    store(diag_file, record())
    env = submit_env(sim.url, diag_file, DEVICE_ID)
    rc, _, err = run_agent(["--submit-diagnostics"], env)
    assert rc == 0, err
    assert len(submissions(sim)) == 1

    rc, out, err = run_agent(["--submit-diagnostics"], env)
    assert rc == 1
    assert out == ""
    only_error(err, "no pending diagnostic is available")
    assert len(submissions(sim)) == 1, "nothing may be sent without a stored diagnostic"
    assert not diag_file.exists()


@pytest.mark.parametrize("answer", [
    {"status": 200, "body": "{}"},
    {"status": 201, "body": "{}"},
    # Far more body than anyone reads: the outcome rests on the status alone.
    {"status": 500, "body_size": 8 * 1024 * 1024},
    {"status": 409, "body": json.dumps({"error": {"code": "duplicate", "message": "seen"}})},
    # A body cut short after the status line changes nothing: the status decides.
    {"status": 500, "body": "{}", "headers": {"Content-Length": "4000"}, "cut": True},
], ids=["200", "201", "500-large-body", "409", "500-cut-body"])
def test_refused_submission_keeps_the_file(agent_bin, sim, diag_file, answer):
    data = record(stage="tunnel_runtime", code="tunnel_exited")
    store(diag_file, data)
    sim.script("POST", ENDPOINT, [answer])

    rc, _, err = run_agent(["-submit-diagnostics"], submit_env(sim.url, diag_file, DEVICE_ID))

    assert rc == 1
    only_error(err, "diagnostic endpoint returned HTTP %d" % answer["status"])
    assert diag_file.read_bytes() == data
    assert len(submissions(sim)) == 1


@pytest.mark.parametrize("content", [
    # A key the record does not name.
    b'{"event_id":"%s","stage":"tunnel_runtime","error_code":"tunnel_exited",'
    b'"occurred_at":"2026-03-01T10:20:30Z","message":"frpc exited"}\n' % EVENT_ID.encode(),
    # A stage and code that do not belong together.
    record(stage="tunnel_start", code="configuration_invalid"),
    # One character too many in the id.
    record(event_id=EVENT_ID + "a"),
    b"",
], ids=["extra-key", "pair-outside-table", "long-id", "empty"])
def test_invalid_file_is_not_sent(agent_bin, sim, diag_file, content):
    store(diag_file, content)

    rc, _, err = run_agent(["-submit-diagnostics"], submit_env(sim.url, diag_file, DEVICE_ID))

    assert rc == 1
    only_error(err, "local diagnostic is invalid")
    assert sim.requests() == []
    assert diag_file.read_bytes() == content


def test_open_failure_is_reported_unchanged(agent_bin, sim, tmp_path):
    blocker = tmp_path / "plain-file"
    blocker.write_text("x")
    path = blocker / "diagnostic.json"

    rc, _, err = run_agent(["-submit-diagnostics"], submit_env(sim.url, path, DEVICE_ID))

    assert rc == 1
    only_error(err, "open %s: Not a directory" % path)
    assert sim.requests() == []


def test_failed_exchange_keeps_the_file(agent_bin, diag_file):
    # A port that was free a moment ago: nothing listens there.
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    data = record()
    store(diag_file, data)
    url = "http://127.0.0.1:%d" % port

    rc, _, err = run_agent(["-submit-diagnostics"], submit_env(url, diag_file, DEVICE_ID))

    assert rc == 1
    lines = log_lines(err)
    assert len(lines) == 1
    assert re.search(r' ERROR diagnostic submission failed error="Post \\"%s%s\\": '
                     % (re.escape(url), re.escape(ENDPOINT)), lines[0]), lines[0]
    assert diag_file.read_bytes() == data


def wait_for_submission(sim, proc, deadline=20):
    end = time.monotonic() + deadline
    while time.monotonic() < end:
        if submissions(sim):
            return
        assert proc.poll() is None, "the agent ended before its request reached the simulator"
        time.sleep(0.05)
    raise AssertionError("the submission never reached the simulator")


def run_with_slow_answer(sim, diag_file, during_delay):
    """Submits while the simulator holds its 202 back; `during_delay` runs once the request is in."""
    sim.script("POST", ENDPOINT, [{"status": 202, "body": "{}", "delay": 6}])
    proc = subprocess.Popen([str(AGENT), "-submit-diagnostics"], env=submit_env(sim.url, diag_file, DEVICE_ID),
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        wait_for_submission(sim, proc)
        during_delay()
        out, err = proc.communicate(timeout=30)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    return proc.returncode, out.decode(), err.decode()


def test_file_removed_meanwhile_is_still_a_success(agent_bin, sim, diag_file):
    store(diag_file, record())

    rc, out, err = run_with_slow_answer(sim, diag_file, lambda: diag_file.unlink())

    assert rc == 0, err
    lines = log_lines(err)
    assert len(lines) == 1 and LOG_RE.match(lines[0]).group(1, 2) == ("INFO", "diagnostic submitted"), err
    assert not diag_file.exists()


def test_failed_removal_is_reported(agent_bin, sim, diag_file):
    store(diag_file, record())

    def replace_with_directory():
        diag_file.unlink()
        diag_file.mkdir()
        (diag_file / "keep").write_text("x")

    rc, _, err = run_with_slow_answer(sim, diag_file, replace_with_directory)

    assert rc == 1
    lines = log_lines(err)
    assert len(lines) == 1, err
    assert ' ERROR diagnostic submission failed error="clear submitted diagnostic: remove %s: ' % diag_file \
        in lines[0], lines[0]
    assert (diag_file / "keep").exists()


def test_accepted_submission_with_a_cut_body_still_clears_the_file(agent_bin, sim, diag_file):
    store(diag_file, record())
    sim.script("POST", ENDPOINT, [{"status": 202, "body": "{}", "headers": {"Content-Length": "4000"}, "cut": True}])
    rc, _, err = run_agent(["-submit-diagnostics"], submit_env(sim.url, diag_file, DEVICE_ID))
    assert rc == 0, err
    assert [l.split(" ", 2)[2] for l in log_lines(err)] == ["INFO diagnostic submitted"]
    assert not diag_file.exists()


def test_a_fifo_at_the_path_is_an_invalid_record(agent_bin, sim, diag_file):
    diag_file.parent.mkdir(parents=True)
    os.mkfifo(diag_file, 0o600)

    rc, _, err = run_agent(["-submit-diagnostics"], submit_env(sim.url, diag_file, DEVICE_ID))

    assert rc == 1
    only_error(err, "local diagnostic is invalid")
    assert sim.requests() == []
    assert stat.S_ISFIFO(os.stat(diag_file).st_mode)


def test_a_newer_record_stored_meanwhile_stays(agent_bin, sim, diag_file):
    store(diag_file, record())
    newer = record(event_id="7c9e6679-7425-40de-944b-e07fc1f90ae7", stage="tunnel_runtime", code="tunnel_exited")

    def record_newer():
        # As a running agent stores it: a whole new file renamed over the old one.
        fresh = diag_file.with_name(".frpc-1.toml")
        fresh.write_bytes(newer)
        os.rename(fresh, diag_file)

    rc, _, err = run_with_slow_answer(sim, diag_file, record_newer)

    assert rc == 0, err
    assert [l.split(" ", 2)[2] for l in log_lines(err)] == ["INFO diagnostic submitted"]
    assert diag_file.read_bytes() == newer
    assert b'"stage":"configuration_fetch"' in submissions(sim)[0]["body"]
