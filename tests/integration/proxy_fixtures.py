"""Real outbound proxies on 127.0.0.1 for the integration tests.

  tinyproxy         an "http" proxy (CONNECT and absolute-form requests)
  tinyproxy_auth    the same with Basic proxy authentication (user / pass)
  https_proxy       an "https" proxy: stunnel4 with the test CA's server
                    certificate in front of a tinyproxy
  socks_proxy       microsocks, SOCKS5 without authentication
  socks_proxy_auth  microsocks with user name and password (user / pass)
  make_proxy(kind, auth=False)   the factory behind them

How a test tells that traffic went through a proxy: every proxy binds its
outgoing connections to its own loopback address (127.0.0.N, N >= 2; see
`.source`), while a direct connection from the agent comes from 127.0.0.1.
The simulator records each request's client address, so
`proxy.carried(request)` is true exactly when that request reached the
simulator through this proxy. `.log_text()` gives the proxy's own log for
failure messages.
"""
import itertools
import pathlib
import socket
import subprocess
import time

import pytest

from sim_fixtures import stop_process

USER, PASSWORD = "user", "pass"

# One source address per proxy started in this session.
_sources = (f"127.0.0.{n}" for n in itertools.cycle(range(2, 250)))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_listening(proc, port, what, timeout=15):
    """Waits until something accepts on 127.0.0.1:port, or the process ends."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise RuntimeError(f"{what} exited with status {proc.returncode}")
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"{what} did not listen on port {port} within {timeout}s")


class Proxy:
    def __init__(self, kind, port, source, user=None, password=None):
        self.kind = kind          # "http", "https" or "socks5"
        self.port = port
        self.source = source      # the address its outgoing connections come from
        self.user = user
        self.password = password
        self.procs = []
        self.logs = []

    def url_with(self, user=None, password=None, scheme=None):
        auth = ""
        if user is not None:
            auth = user + (f":{password}" if password is not None else "") + "@"
        return f"{scheme or self.kind}://{auth}127.0.0.1:{self.port}"

    @property
    def url(self):
        return self.url_with(self.user, self.password)

    def carried(self, request):
        return request["client"][0] == self.source

    def log_text(self):
        return "\n".join(p.read_text(errors="replace") for p in self.logs if p.exists())

    def _spawn(self, args, log, what, port):
        f = open(log, "ab")
        try:
            p = subprocess.Popen(args, stdout=f, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        finally:
            f.close()
        self.procs.append(p)
        self.logs.append(log)
        wait_listening(p, port, what)

    def stop(self):
        for p in reversed(self.procs):
            stop_process(p)


def start_tinyproxy(workdir, source, auth):
    for _ in range(5):
        port = free_port()
        log = workdir / f"tinyproxy-{port}.log"
        conf = workdir / f"tinyproxy-{port}.conf"
        lines = [
            f"Port {port}", "Listen 127.0.0.1", f"Bind {source}", "Timeout 120",
            "Allow 127.0.0.1", f'LogFile "{log}"', "LogLevel Info", "MaxClients 100",
            "DisableViaHeader Yes",
        ]
        if auth:
            lines.append(f"BasicAuth {USER} {PASSWORD}")
        conf.write_text("\n".join(lines) + "\n")
        proxy = Proxy("http", port, source, *((USER, PASSWORD) if auth else ()))
        try:
            proxy._spawn(["tinyproxy", "-d", "-c", str(conf)], workdir / f"tinyproxy-{port}.out",
                         "tinyproxy", port)
        except RuntimeError:
            proxy.stop()
            continue  # the free port was taken meanwhile
        proxy.logs.append(log)
        return proxy
    raise RuntimeError("could not start tinyproxy")


def start_https_proxy(workdir, ca_dir, source):
    inner = start_tinyproxy(workdir, source, auth=False)
    for _ in range(5):
        port = free_port()
        conf = workdir / f"stunnel-{port}.conf"
        conf.write_text("\n".join([
            "foreground = yes", "pid =", "debug = 5",
            "[https-proxy]", "client = no",
            f"accept = 127.0.0.1:{port}", f"connect = 127.0.0.1:{inner.port}",
            f"cert = {ca_dir / 'server.pem'}", f"key = {ca_dir / 'server.key'}",
        ]) + "\n")
        proxy = Proxy("https", port, source)
        proxy.procs, proxy.logs = list(inner.procs), list(inner.logs)
        try:
            proxy._spawn(["stunnel4", str(conf)], workdir / f"stunnel-{port}.log", "stunnel4", port)
        except RuntimeError:
            stop_process(proxy.procs[-1])
            continue
        return proxy
    inner.stop()
    raise RuntimeError("could not start stunnel4")


def start_microsocks(workdir, source, auth):
    for _ in range(5):
        port = free_port()
        args = ["microsocks", "-i", "127.0.0.1", "-p", str(port), "-b", source]
        if auth:
            args += ["-u", USER, "-P", PASSWORD]
        proxy = Proxy("socks5", port, source, *((USER, PASSWORD) if auth else ()))
        try:
            proxy._spawn(args, workdir / f"microsocks-{port}.log", "microsocks", port)
        except RuntimeError:
            proxy.stop()
            continue
        return proxy
    raise RuntimeError("could not start microsocks")


@pytest.fixture
def make_proxy(tmp_path, ca_dir):
    started = []

    def make(kind, auth=False):
        workdir = tmp_path / "proxies"
        workdir.mkdir(exist_ok=True)
        source = next(_sources)
        if kind == "http":
            p = start_tinyproxy(workdir, source, auth)
        elif kind == "https":
            if auth:
                raise ValueError("the https proxy has no authentication variant")
            p = start_https_proxy(workdir, pathlib.Path(ca_dir), source)
        elif kind == "socks5":
            p = start_microsocks(workdir, source, auth)
        else:
            raise ValueError(kind)
        started.append(p)
        return p

    yield make
    for p in started:
        p.stop()


@pytest.fixture
def tinyproxy(make_proxy):
    return make_proxy("http")


@pytest.fixture
def tinyproxy_auth(make_proxy):
    return make_proxy("http", auth=True)


@pytest.fixture
def https_proxy(make_proxy):
    return make_proxy("https")


@pytest.fixture
def socks_proxy(make_proxy):
    return make_proxy("socks5")


@pytest.fixture
def socks_proxy_auth(make_proxy):
    return make_proxy("socks5", auth=True)
