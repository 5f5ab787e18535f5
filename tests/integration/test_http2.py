"""HTTP/2: the client speaks it when the server offers it in the TLS
handshake. nginx (TLS with h2) stands in front of the simulator; a server of
the tests' own floods the connection with frames that carry no body."""
import subprocess

import pytest

from conftest import base_env
from h2_flood import FILLERS, H2Flood
from proxy_fixtures import free_port, wait_listening
from sim_fixtures import stop_process
from test_http_client import TOKEN, ok, probe, tls_env

NGINX_CONF = """
worker_processes 1;
daemon off;
master_process off;
pid {dir}/nginx.pid;
error_log {dir}/error.log warn;
events {{ worker_connections 64; }}
http {{
  client_body_temp_path {dir}/body;
  proxy_temp_path {dir}/proxy;
  fastcgi_temp_path {dir}/fastcgi;
  uwsgi_temp_path {dir}/uwsgi;
  scgi_temp_path {dir}/scgi;
  log_format proto '$server_protocol $request_method $uri $http_authorization';
  access_log {dir}/access.log proto;
  log_format conn '$connection $server_protocol $uri';
  access_log {dir}/connections.log conn;
  server {{
    listen 127.0.0.1:{port} ssl http2;
    ssl_certificate {ca}/server.pem;
    ssl_certificate_key {ca}/server.key;
    location / {{ proxy_pass {upstream}; }}
  }}
}}
"""


@pytest.fixture
def h2_front(sim, ca_dir, tmp_path):
    port = free_port()
    conf = tmp_path / "nginx.conf"
    conf.write_text(NGINX_CONF.format(dir=tmp_path, port=port, ca=ca_dir, upstream=sim.url))
    proc = subprocess.Popen(["nginx", "-c", str(conf), "-p", str(tmp_path)], stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        wait_listening(proc, port, "nginx")
        yield f"https://127.0.0.1:{port}", tmp_path / "access.log"
    finally:
        stop_process(proc)


@pytest.mark.cross_client
def test_http2_is_used_when_the_server_offers_it(h2_front, sim, ca_dir):
    url, access_log = h2_front
    env = base_env(SSL_CERT_FILE=str(ca_dir / "ca.pem"))
    results = probe(url + "/v1/agent/config", "--method", "GET", "--count", "2", env=env)
    for r in results:
        assert r["status"] == 200 and r["error"] == "", r
    lines = access_log.read_text().splitlines()
    assert lines == [f"HTTP/2.0 GET /v1/agent/config Bearer {TOKEN}"] * 2
    # The simulator behind nginx saw both requests with the credentials.
    assert [r["path"] for r in sim.requests()] == ["/v1/agent/config"] * 2


@pytest.mark.cross_client
def test_http2_keeps_its_connection(h2_front, ca_dir):
    url, access_log = h2_front
    results = probe(url + "/v1/agent/config", "--method", "GET", "--count", "3", "--limit", str(2 << 20),
                    "--first-json", env=tls_env(ca_dir))
    assert [ok(r)["status"] for r in results] == [200] * 3
    connections_log = access_log.with_name("connections.log")
    lines = [l.split() for l in connections_log.read_text().splitlines()]
    assert [l[1:] for l in lines] == [["HTTP/2.0", "/v1/agent/config"]] * 3
    assert len({l[0] for l in lines}) == 1, lines


# ---- framing that carries no body byte ---------------------------------------

WIRE_ALLOWANCE = 4 * 1024 * 1024  # what one request may take from its connections


def flood_probe(srv, ca_dir, method, *args):
    more = ["--body", "{}"] if method == "POST" else []
    # The configuration fetch's body limit, the largest there is.
    return probe(srv.url + "/v1/agent/config", "--method", method, "--limit", str(2 << 20), *more, *args,
                 env=base_env(SSL_CERT_FILE=str(ca_dir / "ca.pem")))


@pytest.mark.parametrize("method", ["GET", "POST"])
@pytest.mark.parametrize("filler,answer", [
    *[pytest.param(f, True, id=f) for f in sorted(FILLERS)],
    # Before any answer only frames of other kinds than DATA are allowed.
    pytest.param("unknown-type", False, id="unknown-type-before-the-status"),
])
def test_frames_without_body_bytes_count_against_the_wire_allowance(ca_dir, filler, answer, method):
    # libcurl hands none of these bytes over: before they were counted, a
    # fetch took gigabytes and 15 s of CPU, until the time limit.
    srv = H2Flood(ca_dir, filler, answer=answer)
    res = flood_probe(srv, ca_dir, method)
    assert srv.done.wait(30) and srv.client_gone
    ours = f'{method.title()} "{srv.url}/v1/agent/config": response exceeded {WIRE_ALLOWANCE} bytes on the wire'
    if answer:
        assert res["status"] == 200 and res["error"] == "" and res["body_error"] == ours, res
    else:
        assert res["status"] == 0 and res["error"] == ours and res["kind"] == "network", res
    # The allowance, what the socket buffers held, and what libcurl read
    # before the next check: usually a few MB, but when libcurl does not call
    # back, up to the watch's 100 ms of a loopback flood (90 MB seen on a
    # loaded machine). Before, the flood ran to the server's 1 GiB cap.
    assert srv.sent < 64 * WIRE_ALLOWANCE, srv.sent
    print(f"{res['elapsed_ms']} ms, {srv.sent} bytes sent")


@pytest.mark.parametrize("filler", sorted(FILLERS))
def test_a_flood_below_the_allowance_still_ends_on_the_stop(ca_dir, filler):
    srv = H2Flood(ca_dir, filler, pause=0.05)  # about 1.3 MB/s
    res = flood_probe(srv, ca_dir, "POST", "--cancel-after-ms", "500")
    assert res["body_error"] == f'Post "{srv.url}/v1/agent/config": context canceled', res
    assert srv.done.wait(30) and srv.client_gone
