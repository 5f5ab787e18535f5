"""HTTP/2: the client speaks it when the server offers it in the TLS
handshake. nginx (TLS with h2) stands in front of the simulator."""
import subprocess

import pytest

from conftest import base_env
from proxy_fixtures import free_port, wait_listening
from sim_fixtures import stop_process
from test_http_client import TOKEN, probe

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
