"""Fixtures around the control-plane simulator (tools/controlplane_sim).

`sim` (plain http on 127.0.0.1), `sim_tls` (https with the test CA), and the
factory `make_sim(tls=False, host="127.0.0.1", cert="server", tls_max=None)`
(tls_max "1.2": a server that speaks no TLS 1.3); `ca_dir` is the
session's test CA (see make_ca.sh for the files in it).
"""
import base64
import json
import pathlib
import selectors
import signal
import ssl
import subprocess
import time
import urllib.request

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
SIM_DIR = ROOT / "tools" / "controlplane_sim"
PYTHON = "/usr/bin/python3"

_KEEP = object()


def wait_for_line(proc, prefix, timeout, what):
    """Reads proc's stdout until a line starting with `prefix`; returns it."""
    sel = selectors.DefaultSelector()
    sel.register(proc.stdout, selectors.EVENT_READ)
    deadline = time.monotonic() + timeout
    buf = b""
    try:
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise RuntimeError(f"{what} did not start within {timeout}s")
            if not sel.select(left):
                continue
            chunk = proc.stdout.read1(4096)
            if not chunk:
                raise RuntimeError(f"{what} exited early (status {proc.wait()})")
            buf += chunk
            for line in buf.split(b"\n")[:-1]:
                text = line.decode("utf-8", "replace").strip()
                if text.startswith(prefix):
                    return text
    finally:
        sel.close()


def stop_process(proc, timeout=10):
    """Stops a process this suite started, by its PID: SIGTERM, then SIGKILL."""
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def toml(name, extra=""):
    """A relay's frpc configuration as the simulator hands it out."""
    return f'serverAddr = "{name}.example.net"\nserverPort = 7000\n{extra}'


def relay(name, extra=""):
    """One relay of a config answer, for Sim.set_relays."""
    return {"relay_node": name, "server_addr": f"{name}.example.net:7000", "frpc_toml": toml(name, extra)}


class Sim:
    """One running simulator process and its admin API."""

    def __init__(self, ca_dir, workdir, tls=False, host="127.0.0.1", cert="server", tls_max=None,
                 idle_close=None, close_after_answer=False):
        """idle_close and close_after_answer as in set_options, but given on
        the simulator's command line: they hold from the first connection on
        and through reset()."""
        self.ca_dir = pathlib.Path(ca_dir)
        self.ca_file = str(self.ca_dir / "ca.pem")
        self.host = host
        self.tls = tls
        args = [PYTHON, str(SIM_DIR / "sim.py"), "--host", host, "--port", "0"]
        if tls:
            args += ["--tls", "--cert", str(self.ca_dir / f"{cert}.pem"),
                     "--key", str(self.ca_dir / f"{cert}.key")]
            if tls_max:
                args += ["--tls-max", tls_max]
        if idle_close is not None:
            args += ["--idle-close", str(idle_close)]
        if close_after_answer:
            args += ["--close-after-answer"] + ([] if close_after_answer is True else [close_after_answer])
        self.log_path = pathlib.Path(workdir) / f"sim-{time.monotonic_ns()}.log"
        self._log = open(self.log_path, "wb")
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=self._log,
                                     stdin=subprocess.DEVNULL)
        try:
            line = wait_for_line(self.proc, "LISTENING", 15, "controlplane_sim")
        except Exception:
            self.stop()
            raise
        self.port = int(line.split()[1])
        netloc = f"[{host}]" if ":" in host else host
        self.url = f"{'https' if tls else 'http'}://{netloc}:{self.port}"
        # The admin API talks to our own loopback server: never through a
        # proxy from the environment, and whatever certificate it serves.
        handlers = [urllib.request.ProxyHandler({})]
        if tls:
            handlers.append(urllib.request.HTTPSHandler(context=ssl._create_unverified_context()))
        self._opener = urllib.request.build_opener(*handlers)

    def _admin(self, method, path, obj=None):
        data = None if obj is None else json.dumps(obj).encode()
        req = urllib.request.Request(self.url + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        with self._opener.open(req, timeout=15) as resp:
            return json.loads(resp.read() or b"null")

    def script(self, method, path, responses, repeat=False):
        """Queues scripted answers for method+path, used one per request in order."""
        self._admin("POST", "/_sim/script",
                    {"method": method, "path": path, "responses": list(responses), "repeat": repeat})

    def set_relays(self, relays, plan=_KEEP):
        """Replaces the relays of the default config answer; plan=None drops the plan."""
        body = {"relays": list(relays)}
        if plan is not _KEEP:
            body["plan"] = plan
        self._admin("POST", "/_sim/relays", body)

    def requests(self, path=None):
        """Recorded requests (dicts: method, path, headers as [name, value] pairs,
        body as bytes, client as (address, port)), optionally only for one path."""
        out = []
        for r in self._admin("GET", "/_sim/requests"):
            r = dict(r)
            r["body"] = base64.b64decode(r.pop("body_b64"))
            r["headers"] = [tuple(h) for h in r["headers"]]
            r["client"] = tuple(r["client"])
            if path is None or r["path"] == path or r["path"].split("?", 1)[0] == path:
                out.append(r)
        return out

    def devices(self):
        return self._admin("GET", "/_sim/devices")

    def connections(self):
        """The connections that carried agent requests, in order: dicts with
        serial, tls, resumed (the handshake resumed a session) and requests
        (how many it carried). Each recorded request names its connection's
        serial under "connection"."""
        return self._admin("GET", "/_sim/connections")

    def set_options(self, idle_close=None, close_after_answer=None):
        """idle_close: seconds a kept connection may idle before the server
        ends it; close_after_answer: True ends every connection silently after
        its answer, "announced" with "Connection: close", False keeps them."""
        options = {}
        if idle_close is not None:
            options["idle_close"] = idle_close
        if close_after_answer is not None:
            options["close_after_answer"] = close_after_answer
        self._admin("POST", "/_sim/options", options)

    def reset(self):
        self._admin("POST", "/_sim/reset", {})

    def stop(self):
        stop_process(self.proc)
        if self.proc.stdout:
            self.proc.stdout.close()
        self._log.close()


def header(request, name):
    """The values of header `name` (any letter case) in a recorded request."""
    return [v for k, v in request["headers"] if k.lower() == name.lower()]


@pytest.fixture(scope="session")
def ca_dir(tmp_path_factory):
    d = tmp_path_factory.mktemp("test-ca")
    subprocess.run(["bash", str(SIM_DIR / "make_ca.sh"), str(d)], check=True,
                   capture_output=True, timeout=60)
    return d


@pytest.fixture
def make_sim(ca_dir, tmp_path):
    started = []

    def make(tls=False, host="127.0.0.1", cert="server", tls_max=None):
        s = Sim(ca_dir, tmp_path, tls=tls, host=host, cert=cert, tls_max=tls_max)
        started.append(s)
        return s

    yield make
    for s in started:
        s.stop()


@pytest.fixture
def sim(make_sim):
    return make_sim()


@pytest.fixture
def sim_tls(make_sim):
    return make_sim(tls=True)
