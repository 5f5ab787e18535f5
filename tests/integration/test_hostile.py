"""A hostile or broken control plane, a dead resolver, a careless parent:
what the agent must withstand, each against real peers on loopback (or in a
network namespace of the test's own)."""
import json
import os
import pathlib
import re
import shutil
import signal
import socket
import subprocess
import threading
import time

import pytest

import conftest
from conftest import base_env
from frpc_fixtures import FAKE_FRPC, FrpcLog
from sim_fixtures import PYTHON, stop_process

HTTP_PROBE = conftest.BUILD / "http_probe"
OP_PROBE = conftest.BUILD / "op_probe"
DEVICE_ID = "0b5e2f0c-3c1a-4d2e-9f00-1234567890ab"


class RawServer:
    """A TCP server on 127.0.0.1 that answers every connection with `reply`
    (bytes) and then holds the connection open, silent, until stopped."""

    def __init__(self, reply=b""):
        self.reply = reply
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.conns = []
        self.stopped = threading.Event()
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while not self.stopped.is_set():
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.conns.append(conn)
            if self.reply:
                try:
                    conn.recv(65536)  # the request (or the TLS hello)
                    conn.sendall(self.reply)
                except OSError:
                    pass

    def stop(self):
        self.stopped.set()
        self.sock.close()
        for c in self.conns:
            c.close()


@pytest.fixture
def raw_server():
    servers = []

    def make(reply=b""):
        s = RawServer(reply)
        servers.append(s)
        return s

    yield make
    for s in servers:
        s.stop()


def run_probe(args, deadline, env=None, prefix=()):
    """Runs a driver and waits for its end within `deadline` seconds (a
    generous bound on an event that should come long before it)."""
    p = subprocess.run([*prefix, *map(str, args)], capture_output=True, text=True, timeout=deadline,
                       env=env or base_env())
    assert p.returncode == 0, p.stderr
    return p


def http_result(p):
    import json
    return json.loads(p.stdout.splitlines()[-1])


def answer(status, body, content_length=None):
    length = len(body) if content_length is None else content_length
    head = f"HTTP/1.1 {status} OK\r\nContent-Type: application/json\r\nContent-Length: {length}\r\n\r\n"
    return head.encode() + body


# ---- reads that stop where the answer is complete ---------------------------

def test_body_of_exactly_the_limit_is_not_waited_past(raw_server):
    # 4096 bytes arrive at once, 100 more are promised and never come.
    srv = raw_server(answer(200, b"x" * 4096, content_length=4196))
    res = http_result(run_probe([HTTP_PROBE, "--url", f"http://127.0.0.1:{srv.port}/", "--limit", "4096"],
                                deadline=10))
    assert res["status"] == 200 and res["body_len"] == 4096 and res["error"] == ""
    assert res["body_error"] == ""


def test_reading_stops_when_the_first_json_value_is_complete(raw_server):
    srv = raw_server(answer(200, b'{"device_id":"x"} ', content_length=100000))
    res = http_result(run_probe([HTTP_PROBE, "--url", f"http://127.0.0.1:{srv.port}/", "--limit", "65536",
                                 "--first-json", "--print-body"], deadline=10))
    assert res["status"] == 200 and res["error"] == "" and res["body_error"] == ""
    assert res["body"].startswith('{"device_id":"x"}')


@pytest.mark.parametrize("op,status,body", [
    ("activate", 200, b'{"device_id":"%s"}' % DEVICE_ID.encode()),
    ("activate", 403, b'{"error":{"code":"device_quota_exceeded","message":"full"}}'),
    ("fetch", 200, b'{"relay_configs":[{"relay_node":"r1","server_addr":"r1:7000","frpc_toml":"a = 1"}]}'),
])
def test_operations_decode_an_answer_held_open(raw_server, tmp_path, op, status, body):
    srv = raw_server(answer(status, body, content_length=len(body) + 50000))
    id_file = tmp_path / "device.id"
    id_file.write_text("" if op == "activate" else DEVICE_ID + "\n")
    env = base_env(DEVICE_TOKEN="tok", CONTROL_API_URL=f"http://127.0.0.1:{srv.port}",
                   DEVICE_ID_FILE=str(id_file), INSTALLATION_ID_FILE=str(tmp_path / "install.id"),
                   STATUS_PATH="", FRPC_CONFIG_PATH=str(tmp_path / "frpc.toml"))
    res = http_result(run_probe([OP_PROBE, op], deadline=10, env=env))
    if status == 200:
        assert res["ok"] is True, res
    else:
        assert res["http_status"] == 403 and res["code"] == "device_quota_exceeded", res


# ---- framing without end: the wire allowance ----------------------------------

WIRE_ALLOWANCE = 4 * 1024 * 1024  # what one request may take from its connections
CHUNKED = b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"


class EndlessAnswer:
    """Answers one connection on 127.0.0.1 with `head` and then `filler` over
    and over, counting the bytes sent, until the client goes away, `cap` bytes
    are out or `seconds` have passed; then it closes."""

    def __init__(self, head, filler, cap=256 << 20, seconds=30):
        self.sock = socket.create_server(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        self.sent = 0
        self.client_gone = False
        self.done = threading.Event()
        threading.Thread(target=self._serve, args=(head, filler, cap, seconds), daemon=True).start()

    def _serve(self, head, filler, cap, seconds):
        try:
            self.sock.settimeout(seconds)
            conn, _ = self.sock.accept()
            with conn:
                # A small send buffer keeps the count close to what the client took.
                conn.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 64 * 1024)
                conn.settimeout(seconds)
                conn.recv(65536)  # the request
                deadline = time.monotonic() + seconds
                view = memoryview(head or filler)
                while self.sent < cap and time.monotonic() < deadline:
                    n = conn.send(view)
                    self.sent += n
                    view = view[n:] if n < len(view) else memoryview(filler)
        except OSError:
            self.client_gone = True
        finally:
            self.sock.close()
            self.done.set()


@pytest.mark.parametrize("head,filler,final", [
    # The status and headers stand; no body byte ever comes.
    pytest.param(CHUNKED + b"2;", b"a" * 65536, True, id="chunk-extension"),
    pytest.param(CHUNKED + b"0\r\n", b"X-Trailer: %s\r\n" % (b"a" * 50) * 1024, True, id="trailers"),
    # No response at all. libcurl stops at 300 KiB of headers on its own since
    # 8.3 (and in Debian's 7.88); older ones leave it to the allowance.
    pytest.param(b"HTTP/1.1 200 OK\r\n", b"X-Pad: %s\r\n" % (b"a" * 50) * 1024, False, id="header-lines"),
    pytest.param(b"", b"HTTP/1.1 100 Continue\r\n\r\n" * 2048, False, id="interim-answers"),
])
def test_endless_framing_fails_within_the_wire_allowance(head, filler, final):
    srv = EndlessAnswer(head, filler)
    url = f"http://127.0.0.1:{srv.port}/"
    # The configuration fetch's body limit, the largest there is.
    res = http_result(run_probe([HTTP_PROBE, "--url", url, "--limit", str(2 << 20)], deadline=30))
    assert srv.done.wait(30)
    ours = f'Get "{url}": response exceeded {WIRE_ALLOWANCE} bytes on the wire'
    if final:
        assert res["status"] == 200 and res["error"] == "", res
        assert res["body_error"] == ours and res["body_error_kind"] == "network", res
    else:
        assert res["status"] == 0, res
        assert res["error"] == ours or re.fullmatch(
            re.escape(f'Get "{url}": ') + r"Too large response headers: \d+ > \d+", res["error"]), res
        assert res["kind"] == "network", res
    # The client hung up on an answer still streaming, having taken the
    # allowance, a round of reading and what the socket buffers hold.
    assert srv.client_gone and srv.sent < 3 * WIRE_ALLOWANCE, srv.sent
    print(f"{res['elapsed_ms']} ms, {srv.sent} bytes sent")


def test_endless_refusal_of_connect_by_the_proxy_still_ends_on_the_stop():
    # libcurl reads a proxy's answer to CONNECT byte by byte inside one call,
    # never returning to the loop that watches the stop signal.
    srv = EndlessAnswer(b"HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 99999999999\r\n\r\n",
                        b"a" * 65536)
    res = http_result(run_probe([HTTP_PROBE, "--url", "https://cp.connect.test/", "--cancel-after-ms", "300",
                                 "--proxy", f"http://127.0.0.1:{srv.port}"], deadline=12))
    assert res["error"] == 'Get "https://cp.connect.test/": context canceled', res
    assert srv.done.wait(30) and srv.client_gone


# ---- the TLS handshake has its own limit ------------------------------------

def test_silent_tls_server_fails_as_a_handshake_timeout(raw_server):
    srv = raw_server()  # accepts, never answers the hello
    res = http_result(run_probe([HTTP_PROBE, "--url", f"https://127.0.0.1:{srv.port}/"], deadline=30))
    assert res["status"] == 0
    assert res["error"] == f'Get "https://127.0.0.1:{srv.port}/": TLS handshake timeout', res
    assert res["kind"] == "network"


# ---- a resolver that never answers ------------------------------------------

BLACKHOLE = r"""
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 53))
print("ready", flush=True)
while True:
    s.recvfrom(4096)  # read, never answer
"""


@pytest.fixture
def dead_resolver_ns(tmp_path):
    """A network namespace whose resolv.conf names a server that never answers."""
    if shutil.which("ip") is None:
        pytest.skip("the ip tool is not available")
    name = f"tavrin-dns-{os.getpid()}"
    if subprocess.run(["ip", "netns", "add", name], capture_output=True).returncode != 0:
        pytest.skip("cannot create a network namespace here")
    # ip netns exec binds /etc/netns/NAME/* over /etc/* in its own mount namespace.
    etc = f"/etc/netns/{name}"
    os.makedirs(etc, exist_ok=True)
    with open(f"{etc}/resolv.conf", "w") as f:
        # Long enough under either C library: glibc waits up to `timeout` per
        # attempt, musl takes it as the whole lookup's time (capped at 60 s).
        f.write("nameserver 127.0.0.1\noptions timeout:30 attempts:3\n")
    with open(f"{etc}/hosts", "w") as f:
        f.write("127.0.0.1 localhost\n")
    server = None
    try:
        subprocess.run(["ip", "-n", name, "link", "set", "lo", "up"], check=True)
        server = subprocess.Popen(["ip", "netns", "exec", name, "/usr/bin/python3", "-c", BLACKHOLE],
                                  stdout=subprocess.PIPE, text=True)
        assert server.stdout.readline().strip() == "ready"
        yield name
    finally:
        if server:
            server.kill()
            server.wait()
        subprocess.run(["ip", "netns", "del", name], capture_output=True)
        shutil.rmtree(etc, ignore_errors=True)


# libcurl's resolver (threaded here) and the client's own, which runs where
# libcurl has none that is asynchronous (OpenWrt's).
RESOLVERS = [pytest.param((), id="libcurl"), pytest.param(("--own-resolver",), id="own")]


@pytest.mark.parametrize("resolver", RESOLVERS)
def test_cancel_holds_while_the_name_lookup_hangs(dead_resolver_ns, resolver):
    # Today's bound is set by the resolver (tens of seconds); the cancel at 1 s
    # must end the request at once.
    p = run_probe([HTTP_PROBE, *resolver, "--url", "http://cp.stall.test/", "--cancel-after-ms", "1000"],
                  deadline=8, prefix=("ip", "netns", "exec", dead_resolver_ns))
    res = http_result(p)
    assert res["error"] == 'Get "http://cp.stall.test/": context canceled', res


@pytest.mark.parametrize("resolver", RESOLVERS)
def test_request_limit_holds_while_the_name_lookup_hangs(dead_resolver_ns, resolver):
    p = run_probe([HTTP_PROBE, *resolver, "--url", "http://cp.stall.test/"], deadline=25,
                  prefix=("ip", "netns", "exec", dead_resolver_ns))
    res = http_result(p)
    assert res["status"] == 0 and res["kind"] == "network", res
    assert re.fullmatch(r'Get "http://cp\.stall\.test/": Resolving timed out after \d+ milliseconds',
                        res["error"]), res
    assert res["elapsed_ms"] < 20000, res  # printed figure; the deadline above is what guards


@pytest.mark.parametrize("resolver", RESOLVERS)
@pytest.mark.parametrize("proxy,reason", [
    (None, "Could not resolve host: nothing.invalid"),
    ("http://nothing.invalid:3128", "Could not resolve proxy: nothing.invalid"),
    # libcurl 7 words a SOCKS proxy's name as a host's, libcurl 8 (and the
    # client's own resolver, which runs on routers' libcurl 8) as the proxy's.
    ("socks5://nothing.invalid:1080", "Could not resolve (host|proxy): nothing.invalid"),
], ids=["host", "http-proxy", "socks-proxy"])
def test_failed_lookup_reads_alike_with_either_resolver(resolver, proxy, reason):
    url = "http://nothing.invalid/"
    res = http_result(run_probe([HTTP_PROBE, *resolver, "--url", url, *(("--proxy", proxy) if proxy else ())],
                                deadline=20))
    if resolver and proxy:
        reason = reason.replace("(host|proxy)", "proxy")
    assert re.fullmatch(re.escape(f'Get "{url}": ') + reason, res["error"]) and res["kind"] == "dns", res


def test_own_resolver_reuses_an_answer_within_a_minute(sim, tmp_path):
    # Three requests in a row, one lookup. A lookup of localhost reads the
    # hosts file once (libcurl's resolver never does: it answers localhost
    # itself), which makes the lookups countable.
    if shutil.which("strace") is None:
        pytest.skip("strace is not installed")
    trace = tmp_path / "trace"
    p = run_probe([HTTP_PROBE, "--own-resolver", "--url", f"http://localhost:{sim.port}/v1/agent/config",
                   "--count", "3"], deadline=30,
                  prefix=("strace", "-f", "-qq", "-o", str(trace), "-e", "trace=open,openat"))
    results = [json.loads(line) for line in p.stdout.splitlines()]
    assert [r["error"] for r in results] == [""] * 3, results
    assert len(sim.requests()) == 3
    lookups = [c for c in trace.read_text().splitlines() if '"/etc/hosts"' in c]
    assert len(lookups) == 1, lookups


# Answers every connection with 200 and, as the body, the address the
# connection came from.
ANSWERER = r"""
import socket, sys
s = socket.create_server((sys.argv[1], int(sys.argv[2])))
while True:
    c, peer = s.accept()
    with c:
        try:
            # The whole request head first: a proxy may write its request
            # line and its headers apart, and an answer before the headers
            # arrived would close the connection under its second write.
            head = b""
            while b"\r\n\r\n" not in head:
                chunk = c.recv(65536)
                if not chunk:
                    break
                head += chunk
            if b"\r\n\r\n" not in head:
                continue  # a readiness probe that connected and left
            body = peer[0].encode()
            c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n%s" % (len(body), body))
        except OSError:
            pass  # a client that went away must not end the server
"""

# Exits 0 once something accepts on host:port, 1 after 15 s.
AWAIT_LISTENER = r"""
import socket, sys, time
deadline = time.monotonic() + 15
while True:
    try:
        socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=1).close()
        break
    except OSError:
        if time.monotonic() > deadline:
            sys.exit(1)
        time.sleep(0.05)
"""


@pytest.fixture
def netns_server(dead_resolver_ns):
    """Starts a server inside the dead resolver's namespace and returns once
    it accepts on host:port there."""
    procs = []

    def start(args, host, port):
        procs.append(subprocess.Popen(["ip", "netns", "exec", dead_resolver_ns, *map(str, args)],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        subprocess.run(["ip", "netns", "exec", dead_resolver_ns, PYTHON, "-c", AWAIT_LISTENER, host, str(port)],
                       check=True, timeout=20)

    yield start
    for p in procs:
        stop_process(p)


# The namespace's hosts file makes localhost 127.0.0.2, which only a lookup
# through the system's resolver finds: libcurl answers localhost itself, with
# 127.0.0.1, where nothing listens. Reaching a server by that name shows the
# client's own resolver answered for the hop. The proxies bind their outgoing
# connections to 127.0.0.2, so the answer's body shows the request went
# through them.
@pytest.mark.parametrize("proxy", [None, "http", "socks5"])
def test_own_resolver_finds_the_hops_server(dead_resolver_ns, netns_server, tmp_path, proxy):
    (pathlib.Path("/etc/netns") / dead_resolver_ns / "hosts").write_text("127.0.0.2 localhost\n")
    if proxy is None:
        netns_server([PYTHON, "-c", ANSWERER, "127.0.0.2", 8080], "127.0.0.2", 8080)
        args = ["--url", "http://localhost:8080/"]
    else:
        netns_server([PYTHON, "-c", ANSWERER, "127.0.0.1", 8080], "127.0.0.1", 8080)
        if proxy == "http":
            conf = tmp_path / "tinyproxy.conf"
            conf.write_text("Port 3128\nListen 127.0.0.2\nBind 127.0.0.2\nAllow 127.0.0.0/8\nTimeout 30\n")
            netns_server(["tinyproxy", "-d", "-c", conf], "127.0.0.2", 3128)
            args = ["--url", "http://127.0.0.1:8080/", "--proxy", "http://localhost:3128"]
        else:
            netns_server(["microsocks", "-i", "127.0.0.2", "-p", 1080, "-b", "127.0.0.2"], "127.0.0.2", 1080)
            args = ["--url", "http://127.0.0.1:8080/", "--proxy", "socks5://localhost:1080"]
    res = http_result(run_probe([HTTP_PROBE, "--own-resolver", "--print-body", *args], deadline=20,
                                prefix=("ip", "netns", "exec", dead_resolver_ns)))
    assert res["status"] == 200 and res["error"] == "", res
    if proxy:
        assert res["body"] == "127.0.0.2", res


def test_stop_signal_during_a_hanging_activation_ends_the_agent(dead_resolver_ns, tmp_path, agent_bin):
    (tmp_path / "device.id").write_text("")
    env = base_env(DEVICE_TOKEN="tok", CONTROL_API_URL="https://cp.stall.test",
                   DEVICE_ID_FILE=str(tmp_path / "device.id"), INSTALLATION_ID_FILE=str(tmp_path / "install.id"),
                   FRPC_CONFIG_PATH=str(tmp_path / "frpc.toml"), STATUS_PATH="")
    p = subprocess.Popen(["ip", "netns", "exec", dead_resolver_ns, agent_bin], env=env,
                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    try:
        # The lookup is under way once the installation id exists and a moment passed.
        deadline = time.monotonic() + 10
        while not (tmp_path / "install.id").exists() and time.monotonic() < deadline:
            time.sleep(0.05)
        time.sleep(1)
        p.send_signal(signal.SIGTERM)
        assert p.wait(timeout=5) == 0
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()


# ---- children: their exit statuses and their environment --------------------

def run_with_one_client(tmp_path, sim, agent_process, mode, preexec=None, **extra):
    sim.set_relays([{"relay_node": "r1", "server_addr": "r1.example.net:7000",
                     "frpc_toml": f'serverAddr = "r1.example.net"\n# fake_frpc: mode={mode}\n'}])
    (tmp_path / "device.id").write_text(DEVICE_ID + "\n")
    log = FrpcLog(tmp_path / "frpc.log")
    env = base_env(DEVICE_TOKEN="tok-secret", CONTROL_API_URL=sim.url, DEVICE_ID_FILE=str(tmp_path / "device.id"),
                   INSTALLATION_ID_FILE=str(tmp_path / "install.id"), FRPC_PATH=str(FAKE_FRPC),
                   FRPC_CONFIG_PATH=str(tmp_path / "frpc.toml"), STATUS_PATH="",
                   FAKE_FRPC_LOG=str(tmp_path / "frpc.log"), **extra)
    return agent_process([], env, preexec_fn=preexec), log


def test_exit_status_survives_a_parent_that_ignores_sigchld(tmp_path, sim, agent_process):
    a, _ = run_with_one_client(tmp_path, sim, agent_process, "exit1",
                               preexec=lambda: signal.signal(signal.SIGCHLD, signal.SIG_IGN))
    line = a.wait_for(r" WARN tunnel client exited ")[0]
    assert line.endswith('relay=r1 error="exit status 1"'), line


def test_secrets_stay_out_of_the_clients_environment(tmp_path, sim, agent_process):
    a, log = run_with_one_client(tmp_path, sim, agent_process, "run",
                                 PROXY_URL="http://user:pw@127.0.0.1:3128", HTTPS_PROXY="", NO_PROXY="*",
                                 FAKE_KEEP_ME="1")
    start = log.wait_starts(1)[0]
    assert "DEVICE_TOKEN" not in start["env_names"]
    assert "PROXY_URL" not in start["env_names"]
    assert "FAKE_KEEP_ME" in start["env_names"] and "NO_PROXY" in start["env_names"]


# ---- a private write survives a power cut -----------------------------------

def test_private_write_flushes_the_directory_after_the_rename(tmp_path):
    if shutil.which("strace") is None:
        pytest.skip("strace is not installed")
    status = tmp_path / "var" / "status.json"
    env = base_env(DEVICE_TOKEN="tok", DEVICE_ID=DEVICE_ID, INSTALLATION_ID_FILE=str(tmp_path / "install.id"),
                   STATUS_PATH=str(status), FRPC_CONFIG_PATH=str(tmp_path / "frpc.toml"))
    trace = tmp_path / "trace"
    run_probe([OP_PROBE, "status"], deadline=20, env=env,
              prefix=("strace", "-f", "-qq", "-o", str(trace), "-e",
                      "trace=open,openat,rename,renameat,renameat2,fsync"))
    calls = trace.read_text().splitlines()
    renamed = [i for i, c in enumerate(calls) if re.search(r"rename\w*\(.*status\.json", c)]
    assert renamed, calls
    after = calls[renamed[-1] + 1:]
    # glibc opens with openat(AT_FDCWD, ...), musl on x86_64 with open(...).
    opened = [re.search(r'open(?:at)?\((?:AT_FDCWD, )?"%s", [^)]*O_DIRECTORY[^)]*\) = (\d+)'
                        % re.escape(str(status.parent)), c)
              for c in after]
    fds = [m.group(1) for m in opened if m]
    assert fds, after
    assert any(re.search(r"fsync\(%s\)\s*= 0" % fd, c) for fd in fds for c in after), after
