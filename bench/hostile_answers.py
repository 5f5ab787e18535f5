#!/usr/bin/env python3
"""Peak memory of one configuration fetch against the worst 2 MiB answers a
control plane could send, beside the figure for an ordinary answer.

Runs the op_probe driver (the real settings loader and ControlPlane::fetch)
once per answer against a local HTTP server on 127.0.0.1 and reads the
probe's own peak resident set (VmHWM). Prints figures; asserts nothing.

    python3 bench/hostile_answers.py [BUILD_DIR]
"""
import http.server
import json
import os
import pathlib
import subprocess
import sys
import tempfile
import threading

ROOT = pathlib.Path(__file__).resolve().parent.parent
BUILD = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else ROOT / "build"
PROBE = BUILD / "op_probe"
LIMIT = 2 * 1024 * 1024
DEVICE_ID = "0b5e2f0c-3c1a-4d2e-9f00-1234567890ab"


def filled(head, item, tail, sep=","):
    parts, size = [], len(head) + len(tail)
    while size + len(item) + len(sep) <= LIMIT:
        parts.append(item)
        size += len(item) + len(sep)
    return head + sep.join(parts) + tail


def answers():
    relay = '{"relay_node":"r1","server_addr":"r1.example.net:7000","frpc_toml":"serverAddr = \\"r1\\""}'
    yield "ordinary answer (1 relay)", '{"relay_configs":[%s]}' % relay
    yield "2 MiB of empty objects", filled('{"relay_configs":[', "{}", "]}")
    yield "2 MiB of empty arrays", filled('{"x":[', "[]", "]}")
    yield "2 MiB of numbers", filled('{"x":[', "1", "]}")
    yield "2 MiB of members", filled("{", '"k":1', "}")
    yield "2 MiB string (unknown key)", '{"x":"' + "a" * (LIMIT - 200) + '","relay_configs":[%s]}' % relay
    toml = "a" * (LIMIT - 200)
    yield "2 MiB frpc_toml", '{"relay_configs":[{"relay_node":"r1","server_addr":"r1:7000","frpc_toml":"%s"}]}' % toml
    yield "2 MiB of escapes in a time", '{"plan":{"starts_at":"' + "\\u0041" * ((LIMIT - 64) // 6) + '"}}'
    yield "nesting 500 deep", "[" * 500 + "]" * 500
    yield "2 MiB of nesting", "[" * (LIMIT // 2) + "]" * (LIMIT // 2)
    # With a proxy, every line that sets transport.proxyURL becomes the agent's longer one.
    lines = "transport.proxyURL = 1\\n" * ((LIMIT - 300) // 24)
    one = '{"relay_configs":[{"relay_node":"r1","server_addr":"r1:7000","frpc_toml":"%s"}]}' % lines
    yield "2 MiB of proxy lines, 20 B pw", one, {"PROXY_URL": "http://user:" + "p" * 20 + "@proxy:3128"}
    yield "2 MiB of proxy lines, 1800 B pw", one, {"PROXY_URL": "http://user:" + "p" * 1800 + "@proxy:3128"}
    eight = ",".join('{"relay_node":"r%d","server_addr":"r%d:7000","frpc_toml":"%s"}'
                     % (i, i, "transport.proxyURL = 1\\n" * ((LIMIT - 2000) // 8 // 24)) for i in range(8))
    yield "8 relays of proxy lines, 20 B pw", '{"relay_configs":[%s]}' % eight, \
        {"PROXY_URL": "http://user:" + "p" * 20 + "@proxy:3128"}
    # The status file writes the plan back, with "<", ">" and "&" as six bytes each.
    yield "2 MiB plan name of <>&", ('{"relay_configs":[%s],"plan":{"product_name":"' % relay
                                     + "<>&" * ((LIMIT - 300) // 3) + '"}}'), {"STATUS_PATH": "status.json"}


class Handler(http.server.BaseHTTPRequestHandler):
    body = b""

    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(Handler.body)))
        self.end_headers()
        self.wfile.write(Handler.body)

    def log_message(self, *args):
        pass


def peak_kib(url, tmp, extra):
    env = {"PATH": "/usr/bin:/bin", "DEVICE_TOKEN": "tok", "DEVICE_ID": DEVICE_ID, "CONTROL_API_URL": url,
           "INSTALLATION_ID_FILE": os.path.join(tmp, "install.id"), "STATUS_PATH": "",
           "FRPC_CONFIG_PATH": os.path.join(tmp, "frpc.toml"), "NO_PROXY": "127.0.0.1"}
    env.update({k: os.path.join(tmp, v) if k == "STATUS_PATH" else v for k, v in extra.items()})
    p = subprocess.run([str(PROBE), "fetch-count"], env=env, capture_output=True, check=True)
    # VmHWM of the probe itself: getrusage would count the parent's memory
    # at the fork.
    result = json.loads(p.stdout.decode().splitlines()[-1])
    return result["peak_rss_kib"], result["ok"]


def main():
    if not PROBE.exists():
        sys.exit(f"{PROBE} is not built (bash scripts/build.sh)")
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    url = f"http://127.0.0.1:{server.server_address[1]}"
    rows = []
    with tempfile.TemporaryDirectory() as tmp:
        for name, body, *extra in answers():
            Handler.body = body.encode()
            kib, ok = peak_kib(url, tmp, extra[0] if extra else {})
            rows.append((name, len(Handler.body), kib, ok))
    server.shutdown()
    base = rows[0][2]
    print(f"{'answer':34} {'bytes':>9} {'peak RSS':>10} {'above ordinary':>15}  outcome")
    for name, size, kib, ok in rows:
        print(f"{name:34} {size:9d} {kib / 1024:8.1f} MiB {(kib - base) / 1024:12.1f} MiB  {'accepted' if ok else 'refused'}")


if __name__ == "__main__":
    main()
