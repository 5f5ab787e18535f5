#!/usr/bin/env python3
"""A small stand-in for the tavrin control plane, for tests and the demo.

    python3 sim.py [--host 127.0.0.1] [--port 0] [--tls --cert CERT --key KEY [--tls-max 1.2]]
                   [--idle-close SECONDS] [--close-after-answer [announced]]

Prints "LISTENING <port>" once ready and serves until SIGTERM. It answers the
four agent endpoints realistically by default and can be scripted through an
admin API under /_sim/ (never recorded):

  POST /_sim/script    {"method", "path", "responses": [R, ...], "repeat": bool}
  POST /_sim/relays    {"relays": [...], "plan": {...} | null}
  GET  /_sim/requests  every recorded request, in arrival order
  GET  /_sim/devices   the devices activated so far
  GET  /_sim/connections  every connection that carried an agent request:
                       {"serial", "tls", "resumed", "requests"} (resumed: the
                       TLS handshake resumed an earlier session)
  POST /_sim/options   {"idle_close": seconds, "close_after_answer": false |
                       true | "announced"}: how long a kept connection may
                       idle, and whether each connection ends after its
                       answer (true: silently, as a server that drops kept
                       connections; "announced": with "Connection: close")
  POST /_sim/reset     records, scripts, relays, devices, connections and
                       options back to defaults (the command line's)

Every recorded request names its connection's serial ("connection"). The
command line's --idle-close and --close-after-answer set the options' defaults.

A scripted answer R may hold: status, body | body_b64 | body_size, headers,
delay, drip {"bytes", "interval"}, gzip, redirect, close, cut (end the
connection right after the body, even when Content-Length promised more).
"""
import argparse
import base64
import json
import signal
import socket
import ssl
import sys
import threading
import time
import urllib.parse
import uuid
import zlib
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

DEFAULT_PLAN = {
    "product_code": "basic",
    "product_name": "Basic",
    "status": "active",
    "starts_at": "2026-01-01T00:00:00Z",
    "expires_at": "2027-01-01T00:00:00+08:00",
}


def relay_toml(name, port, remote_port):
    return (
        f'serverAddr = "{name}.example.net"\n'
        f"serverPort = {port}\n"
        'auth.method = "token"\n'
        f'auth.token = "{name}-secret"\n'
        "\n"
        "[[proxies]]\n"
        f'name = "{name}-ssh"\n'
        'type = "tcp"\n'
        'localIP = "127.0.0.1"\n'
        "localPort = 22\n"
        f"remotePort = {remote_port}\n"
    )


def default_relays():
    return [
        {"relay_node": "relay-a", "server_addr": "relay-a.example.net:7000",
         "frpc_toml": relay_toml("relay-a", 7000, 6001)},
        {"relay_node": "relay-b", "server_addr": "relay-b.example.net:7000",
         "frpc_toml": relay_toml("relay-b", 7000, 6002)},
    ]


# (method, path) -> methods allowed on that path, for 405 answers.
ENDPOINTS = {
    "/v1/agent/activate": "POST",
    "/v1/agent/ip-report": "POST",
    "/v1/agent/config": "GET",
    "/v1/agent/onboarding-diagnostic": "POST",
}


IDLE_CLOSE = 300.0  # idle keep-alive connections end eventually


class State:
    def __init__(self):
        self.lock = threading.Lock()
        self.default_options = {"idle_close": IDLE_CLOSE, "close_after_answer": False}
        self.serials = 0
        self.reset()

    def reset(self):
        self.requests = []
        self.connections = []  # those that carried an agent request, in order
        self.options = dict(self.default_options)
        self.scripts = {}  # (METHOD, path) -> {"responses": [...], "repeat": bool}
        self.relays = default_relays()
        self.plan = dict(DEFAULT_PLAN)
        self.devices = []

    def next_scripted(self, method, path):
        """The next scripted answer for this request, or None for the default."""
        key = (method.upper(), path)
        entry = self.scripts.get(key)
        if not entry or not entry["responses"]:
            return None
        if len(entry["responses"]) == 1 and entry["repeat"]:
            return entry["responses"][0]
        r = entry["responses"].pop(0)
        if not entry["responses"]:
            del self.scripts[key]
        return r


STATE = State()


def error_body(code, message):
    return json.dumps({"error": {"code": code, "message": message}}).encode()


def x_chunks(n, size=65536):
    block = b"x" * min(size, max(n, 0))
    while n > 0:
        k = min(n, len(block))
        yield block[:k]
        n -= k


def gzip_stream(chunks):
    """The gzip form of the chunks; only the (small) compressed form is held."""
    c = zlib.compressobj(6, zlib.DEFLATED, 31)
    out = [c.compress(ch) for ch in chunks]
    out.append(c.flush())
    return b"".join(out)


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "tavrin-sim"
    sys_version = ""

    def setup(self):
        # The idle limit in force when the connection came; each wait for the
        # next request is bounded by it.
        with STATE.lock:
            self.timeout = float(STATE.options["idle_close"])
        super().setup()
        self.conn_record = {"serial": self.server.conn_serial(), "tls": self.server.ssl_context is not None,
                            "resumed": bool(getattr(self.request, "session_reused", False)), "requests": 0}

    def log_message(self, fmt, *args):
        if self.server.verbose:
            sys.stderr.write("sim: %s %s\n" % (self.address_string(), fmt % args))

    # Every method lands in one place.
    def do_GET(self):
        self.dispatch()

    do_POST = do_PUT = do_DELETE = do_PATCH = do_HEAD = do_OPTIONS = do_GET

    def read_body(self):
        te = (self.headers.get("Transfer-Encoding") or "").lower()
        if "chunked" in te:
            data = bytearray()
            while True:
                line = self.rfile.readline(1024)
                size = int(line.split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline(1024) not in (b"\r\n", b"\n", b""):
                        pass
                    return bytes(data)
                data += self.rfile.read(size)
                self.rfile.readline(16)
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n > 0 else b""

    def dispatch(self):
        body = self.read_body()
        if self.path.startswith(("http://", "https://")):
            # An absolute-form target (a client that took us for a proxy).
            parts = urllib.parse.urlsplit(self.path)
            self.path = parts.path + ("?" + parts.query if parts.query else "")
        path_only = self.path.split("?", 1)[0]
        if path_only.startswith("/_sim/"):
            return self.admin(path_only, body)
        with STATE.lock:
            if self.conn_record["requests"] == 0:
                STATE.connections.append(self.conn_record)
            self.conn_record["requests"] += 1
            close = STATE.options["close_after_answer"]
            STATE.requests.append({
                "connection": self.conn_record["serial"],
                "method": self.command,
                "path": self.path,
                "headers": [[k, v] for k, v in self.headers.items()],
                "body_b64": base64.b64encode(body).decode(),
                "client": [self.client_address[0], self.client_address[1]],
                "version": self.request_version,
                "time": time.time(),
            })
            scripted = STATE.next_scripted(self.command, self.path)
            if scripted is None and path_only != self.path:
                scripted = STATE.next_scripted(self.command, path_only)
        self.announce_close = close == "announced"
        if scripted is not None:
            self.send_scripted(scripted)
        else:
            self.default_answer(path_only, body)
        if close:
            self.end_connection()

    def end_connection(self):
        self.close_connection = True
        try:
            self.wfile.flush()
            self.connection.shutdown(socket.SHUT_RDWR)
        except (OSError, ssl.SSLError):
            pass

    def end_headers(self):
        if getattr(self, "announce_close", False):
            self.send_header("Connection", "close")
        super().end_headers()

    # ---- answers -------------------------------------------------------

    def send_json(self, status, obj, extra_headers=None):
        data = obj if isinstance(obj, bytes) else json.dumps(obj).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        for k, v in (extra_headers or {}).items():
            self.send_header(k, v)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(data)

    def default_answer(self, path, body):
        allowed = ENDPOINTS.get(path)
        if allowed is None:
            return self.send_json(404, error_body("not_found", f"no such endpoint: {path}"))
        if self.command != allowed:
            return self.send_json(405, error_body("method_not_allowed", f"use {allowed}"),
                                  {"Allow": allowed})
        if path == "/v1/agent/activate":
            try:
                req = json.loads(body or b"null")
            except ValueError:
                req = None
            if not isinstance(req, dict):
                return self.send_json(400, error_body("invalid_request", "body must be a JSON object"))
            device_id = str(uuid.uuid4())
            with STATE.lock:
                STATE.devices.append({"device_id": device_id,
                                      "installation_id": req.get("installation_id", "")})
            return self.send_json(200, {"device_id": device_id})
        if path == "/v1/agent/ip-report":
            return self.send_json(200, {})
        if path == "/v1/agent/config":
            with STATE.lock:
                answer = {"relay_configs": list(STATE.relays)}
                if STATE.plan is not None:
                    answer["plan"] = STATE.plan
            return self.send_json(200, answer)
        return self.send_json(202, {})  # onboarding-diagnostic

    def send_scripted(self, r):
        if r.get("delay"):
            time.sleep(float(r["delay"]))
        if r.get("close"):
            self.close_connection = True
            try:
                self.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            return
        status = int(r.get("status", 302 if "redirect" in r else 200))
        headers = dict(r.get("headers") or {})
        if "redirect" in r:
            headers["Location"] = r["redirect"]

        if "body_size" in r:
            length = int(r["body_size"])
            chunks = x_chunks(length)
        else:
            data = base64.b64decode(r["body_b64"]) if "body_b64" in r else r.get("body", "").encode()
            length = len(data)
            chunks = iter([data])
        if r.get("gzip"):
            data = gzip_stream(chunks)
            length = len(data)
            chunks = iter([data])
            headers["Content-Encoding"] = "gzip"

        names = {k.lower() for k in headers}
        try:
            self.send_response(status)
            if "content-type" not in names:
                self.send_header("Content-Type", "application/json")
            if "content-length" not in names:
                self.send_header("Content-Length", str(length))
            for k, v in headers.items():
                self.send_header(k, v)
            self.end_headers()
            self.wfile.flush()
            drip = r.get("drip")
            for chunk in chunks:
                if not drip:
                    self.wfile.write(chunk)
                    continue
                step = max(1, int(drip.get("bytes", 1)))
                for i in range(0, len(chunk), step):
                    self.wfile.write(chunk[i:i + step])
                    self.wfile.flush()
                    time.sleep(float(drip.get("interval", 0.5)))
            self.wfile.flush()
            if r.get("cut"):
                # End the connection right after what was sent, however much
                # the headers promised: the client sees the body cut short.
                self.close_connection = True
                self.connection.shutdown(socket.SHUT_RDWR)
        except (OSError, ssl.SSLError):
            # The client went away (often on purpose: it stops reading at a limit).
            self.close_connection = True

    # ---- admin ---------------------------------------------------------

    def admin(self, path, body):
        try:
            req = json.loads(body) if body else {}
        except ValueError:
            return self.send_json(400, {"error": "body is not JSON"})
        if path == "/_sim/requests" and self.command == "GET":
            with STATE.lock:
                return self.send_json(200, STATE.requests)
        if path == "/_sim/devices" and self.command == "GET":
            with STATE.lock:
                return self.send_json(200, STATE.devices)
        if path == "/_sim/connections" and self.command == "GET":
            with STATE.lock:
                return self.send_json(200, STATE.connections)
        if self.command != "POST":
            return self.send_json(405, {"error": "use POST"})
        with STATE.lock:
            if path == "/_sim/reset":
                STATE.reset()
            elif path == "/_sim/script":
                key = (str(req["method"]).upper(), req["path"])
                entry = STATE.scripts.setdefault(key, {"responses": [], "repeat": False})
                entry["responses"].extend(req.get("responses") or [])
                entry["repeat"] = bool(req.get("repeat", False))
            elif path == "/_sim/options":
                unknown = set(req) - set(STATE.options)
                if unknown:
                    return self.send_json(400, {"error": f"unknown options {sorted(unknown)}"})
                STATE.options.update(req)
            elif path == "/_sim/relays":
                STATE.relays = list(req.get("relays") or [])
                if "plan" in req:
                    STATE.plan = req["plan"]
            else:
                return self.send_json(404, {"error": f"no admin endpoint {path}"})
        return self.send_json(200, {})


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    ssl_context = None
    verbose = False
    _serial = 0
    _serial_lock = threading.Lock()

    def conn_serial(self):
        with self._serial_lock:
            self._serial += 1
            return self._serial

    def finish_request(self, request, client_address):
        # As production HTTP servers do (Go's among them): an answer's head
        # and body are written separately, and with Nagle's algorithm the
        # body would wait for the client's delayed ACK of the head, 40 ms.
        try:
            request.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        except OSError:
            pass
        if self.ssl_context is None:
            return super().finish_request(request, client_address)
        # The TLS handshake runs here, on the connection's own thread, so a
        # client that stalls or rejects our certificate blocks nobody else.
        try:
            request.settimeout(30)
            tls = self.ssl_context.wrap_socket(request, server_side=True)
        except (OSError, ssl.SSLError):
            return
        try:
            self.RequestHandlerClass(tls, client_address, self)
        except (OSError, ssl.SSLError):
            pass
        finally:
            tls.close()

    def handle_error(self, request, client_address):
        if self.verbose:
            super().handle_error(request, client_address)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--tls", action="store_true")
    ap.add_argument("--cert")
    ap.add_argument("--key")
    ap.add_argument("--tls-max", choices=["1.2", "1.3"], help="the newest TLS version offered")
    ap.add_argument("--idle-close", type=float, default=IDLE_CLOSE,
                    help="seconds a kept connection may idle before the server ends it")
    ap.add_argument("--close-after-answer", nargs="?", const=True, default=False, choices=[True, "announced"],
                    help="end every connection after its answer (silently, or 'announced')")
    ap.add_argument("--verbose", action="store_true")
    args = ap.parse_args()
    STATE.default_options = {"idle_close": args.idle_close, "close_after_answer": args.close_after_answer}
    STATE.reset()

    cls = Server
    if ":" in args.host:
        cls = type("Server6", (Server,), {"address_family": socket.AF_INET6})
    server = cls((args.host, args.port), Handler)
    server.verbose = args.verbose
    if args.tls:
        if not args.cert or not args.key:
            ap.error("--tls needs --cert and --key")
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.cert, args.key)
        if args.tls_max == "1.2":
            ctx.maximum_version = ssl.TLSVersion.TLSv1_2
        ctx.set_alpn_protocols(["http/1.1"])
        server.ssl_context = ctx

    def stop(*_):
        raise SystemExit(0)

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    print(f"LISTENING {server.server_address[1]}", flush=True)
    try:
        server.serve_forever(poll_interval=0.5)
    finally:
        server.server_close()


if __name__ == "__main__":
    main()
