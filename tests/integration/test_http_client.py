"""The control-plane HTTP client over real sockets: the simulator over http and
https, the real proxies (tinyproxy, stunnel4, microsocks), redirects, limits,
failures and cancellation. Requests are made with tests/drivers/http_probe,
which builds the client and the request the way the agent does."""
import json
import socket
import subprocess

import pytest

from conftest import BUILD, DRIVER_EMULATOR, VERSION, base_env
from sim_fixtures import header

PROBE = BUILD / "http_probe"
TOKEN = "tok-http-5d1c"
DEVICE_ID = "0f8fad5b-d9cb-469f-a165-70867728950e"
CREDENTIAL_HEADERS = {"authorization", "x-tavrin-device-id"}


@pytest.fixture(scope="module", autouse=True)
def probe_built():
    if not PROBE.exists():
        pytest.fail(f"{PROBE} is not built (cmake --build ... --target http_probe)")


def probe(url, *args, env=None, timeout=40):
    """Runs http_probe; returns its result line(s) as dicts."""
    cmd = [*DRIVER_EMULATOR, str(PROBE), "--url", url, "--token", TOKEN, *args]
    p = subprocess.run(cmd, env=env if env is not None else base_env(), capture_output=True,
                       timeout=timeout, stdin=subprocess.DEVNULL)
    assert p.returncode == 0, p.stderr.decode()
    lines = [json.loads(l) for l in p.stdout.decode().splitlines()]
    return lines[0] if len(lines) == 1 else lines


def tls_env(ca_dir, **extra):
    return base_env(SSL_CERT_FILE=str(ca_dir / "ca.pem"), **extra)


def names(request):
    return [k.lower() for k, _ in request["headers"]]


def ok(result):
    assert result["error"] == "" and result["kind"] == "none", result
    return result


# ---- what goes on the wire -------------------------------------------------

BIG_BODY = '{"pad":"' + "p" * 3000 + '"}'  # large enough for curl's Expect: 100-continue


@pytest.mark.parametrize("tls", [False, True], ids=["http", "https"])
@pytest.mark.parametrize("method,body,device_id", [
    ("POST", f'{{"client_version":"{VERSION}","installation_id":"i","oem_voucher":"","platform":"linux"}}', None),
    ("POST", BIG_BODY, DEVICE_ID),
    ("POST", "", DEVICE_ID),
    ("GET", None, DEVICE_ID),
    ("GET", None, None),
], ids=["activation", "big-body", "empty-body", "fetch", "fetch-no-id"])
def test_exact_header_set(make_sim, ca_dir, tls, method, body, device_id):
    sim = make_sim(tls=tls)
    path = "/v1/agent/activate" if method == "POST" else "/v1/agent/config"
    args = ["--method", method]
    if body is not None:
        args += ["--body", body]
    if device_id:
        args += ["--device-id", device_id]
    ok(probe(sim.url + path, *args, env=tls_env(ca_dir)))

    [req] = sim.requests()
    assert req["method"] == method and req["path"] == path
    expected = {"host", "accept-encoding", "authorization"}
    if device_id:
        expected.add("x-tavrin-device-id")
    if body is not None:
        expected |= {"content-type", "content-length"}
    assert sorted(names(req)) == sorted(expected)  # no User-Agent, Accept, Expect, duplicates
    assert header(req, "Authorization") == ["Bearer " + TOKEN]
    if device_id:
        # HTTP/1.1 carries the canonical spelling.
        assert ("X-Tavrin-Device-Id", device_id) in req["headers"]
    if body is not None:
        assert header(req, "Content-Type") == ["application/json"]
        assert header(req, "Content-Length") == [str(len(body.encode()))]
    assert req["body"] == (body or "").encode()


def test_connection_is_reused_between_requests(sim):
    results = probe(sim.url + "/v1/agent/config", "--count", "3")
    assert [r["status"] for r in results] == [200, 200, 200]
    clients = {r["client"] for r in sim.requests()}
    assert len(clients) == 1, clients


@pytest.mark.cross_client
def test_ipv6_loopback_control_plane(make_sim, ca_dir):
    sim = make_sim(tls=True, host="::1")
    r = ok(probe(sim.url + "/v1/agent/ip-report", "--method", "POST", "--body", "{}", env=tls_env(ca_dir)))
    assert r["status"] == 200
    assert sim.requests()[0]["client"][0] == "::1"


def test_status_and_body_are_passed_through(sim):
    sim.script("POST", "/v1/agent/activate", [
        {"status": 403, "body": '{"error":{"code":"device_quota_exceeded","message":"full"}}'}])
    r = ok(probe(sim.url + "/v1/agent/activate", "--method", "POST", "--body", "{}", "--print-body"))
    assert r["status"] == 403
    assert json.loads(r["body"])["error"]["code"] == "device_quota_exceeded"


def test_unparsable_url_sends_nothing(sim):
    r = probe(f"http://[::1:{sim.port}/v1/agent/config")
    assert r["error"].startswith(f'parse "http://[::1:{sim.port}/v1/agent/config": ')
    assert r["kind"] == "none"
    assert sim.requests() == []


# ---- trust ---------------------------------------------------------------

@pytest.mark.cross_client
def test_tls12_only_server(make_sim, ca_dir):
    # A server that offers no TLS 1.3: the TLS 1.2 client is still there,
    # and still checks the certificate (issued for 127.0.0.1) by address.
    sim = make_sim(tls=True, tls_max="1.2")
    r = ok(probe(sim.url + "/v1/agent/config", env=tls_env(ca_dir)))
    assert r["status"] == 200
    bad = make_sim(tls=True, tls_max="1.2", cert="wrongname")
    r = probe(bad.url + "/v1/agent/config", env=tls_env(ca_dir))
    assert r["kind"] == "tls", r
    assert bad.requests() == []


def test_ssl_cert_dir_is_honoured(sim_tls, ca_dir, tmp_path):
    certs = tmp_path / "certs"
    certs.mkdir()
    (certs / "test-ca.pem").write_bytes((ca_dir / "ca.pem").read_bytes())
    subprocess.run(["openssl", "rehash", str(certs)], check=True, capture_output=True)
    r = ok(probe(sim_tls.url + "/v1/agent/config", env=base_env(SSL_CERT_DIR=str(certs))))
    assert r["status"] == 200


@pytest.mark.cross_client
@pytest.mark.parametrize("cert,trust_test_ca", [
    ("server", False),      # the test CA is not among the system's roots
    ("untrusted", True),    # signed by another CA
    ("wrongname", True),    # valid chain, another host name
    ("expired", True),
])
def test_certificate_failures_are_tls_kind(make_sim, ca_dir, cert, trust_test_ca):
    sim = make_sim(tls=True, cert=cert)
    env = tls_env(ca_dir) if trust_test_ca else base_env()
    r = probe(sim.url + "/v1/agent/config", env=env)
    assert r["kind"] == "tls", r
    assert r["error"].startswith(f'Get "{sim.url}/v1/agent/config": '), r
    assert sim.requests() == []


# ---- failures --------------------------------------------------------------

def test_unknown_host_is_dns_kind():
    r = probe("https://nothing.invalid/v1/agent/config")
    assert r["kind"] == "dns", r
    assert r["error"].startswith('Get "https://nothing.invalid/v1/agent/config": '), r
    assert "nothing.invalid" in r["error"][len('Get "https://nothing.invalid/v1/agent/config": '):]


def test_refused_connection_is_network_kind(free_port):
    url = f"http://127.0.0.1:{free_port}/v1/agent/activate"
    r = probe(url, "--method", "POST", "--body", "{}", timeout=20)
    assert r["kind"] == "network", r
    assert r["error"].startswith(f'Post "{url}": '), r


def test_connection_closed_without_answer_is_network_kind(sim):
    sim.script("GET", "/v1/agent/config", [{"close": True}])
    r = probe(sim.url + "/v1/agent/config")
    assert r["kind"] == "network" and r["status"] == 0, r


def test_slow_body_fails_at_the_time_limit(sim):
    # 60 bytes at one byte every half second would take 30 s; the limit is 15 s
    # for the whole exchange, even after the status line has arrived.
    sim.script("GET", "/v1/agent/config", [{"status": 200, "body_size": 60,
                                             "drip": {"bytes": 1, "interval": 0.5}}])
    r = probe(sim.url + "/v1/agent/config", "--limit", "1000", timeout=28)
    # The status stands; the body is cut at the limit with a time-out.
    assert r["status"] == 200 and 0 < r["body_len"] < 60, r
    assert r["body_error_kind"] == "network", r
    assert "timed out" in r["body_error"].lower(), r


def test_body_cut_short_keeps_the_status(sim):
    sim.script("POST", "/v1/agent/onboarding-diagnostic",
               [{"status": 202, "body": "{}", "headers": {"Content-Length": "100"}, "cut": True}])
    r = probe(sim.url + "/v1/agent/onboarding-diagnostic", "--method", "POST", "--body", "{}")
    assert (r["status"], r["body_len"], r["error"]) == (202, 2, ""), r
    assert r["body_error_kind"] == "network" and r["body_error"].startswith(f'Post "{sim.url}/'), r


def test_cancellation_aborts_a_request_in_flight(sim):
    sim.script("GET", "/v1/agent/config", [{"delay": 30, "status": 200, "body": "{}"}])
    r = probe(sim.url + "/v1/agent/config", "--cancel-after-ms", "300", timeout=10)
    assert r["kind"] == "network", r
    assert r["error"] == f'Get "{sim.url}/v1/agent/config": context canceled'
    assert len(sim.requests()) == 1  # it was in flight


# ---- body limits -----------------------------------------------------------

@pytest.mark.parametrize("answer,limit,want_len", [
    ({"body_size": 64 * 1024 * 1024}, 2097152, 2097152),   # never read to its end
    ({"body_size": 5000}, 4096, 4096),
    ({"body_size": 4096}, 4096, 4096),
    ({"body_size": 100}, 4096, 100),
    ({"body_size": 0}, 4096, 0),
    ({"body_size": 8 * 1024 * 1024, "gzip": True}, 3000000, 3000000),  # counted decoded
    ({"body_size": 1000, "gzip": True}, 4096, 1000),
], ids=["huge", "over", "exact", "under", "empty", "gzip-huge", "gzip-small"])
def test_body_is_read_up_to_the_limit(sim, answer, limit, want_len):
    sim.script("GET", "/v1/agent/config", [dict(answer, status=200)])
    r = ok(probe(sim.url + "/v1/agent/config", "--limit", str(limit)))
    assert r["status"] == 200
    assert r["body_len"] == want_len


@pytest.mark.cross_client
def test_gzip_body_is_decoded(sim):
    sim.script("GET", "/v1/agent/config", [{"status": 200, "gzip": True, "body": '{"relay_configs":[]}'}])
    r = ok(probe(sim.url + "/v1/agent/config", "--print-body"))
    assert r["body"] == '{"relay_configs":[]}'


# ---- redirects ---------------------------------------------------------------

@pytest.mark.parametrize("status,kept", [(301, False), (302, False), (303, False), (307, True), (308, True)])
def test_redirect_method_and_body(sim, status, kept):
    sim.script("POST", "/v1/agent/activate", [{"status": status, "redirect": "/v1/agent/moved"}])
    sim.script("GET", "/v1/agent/moved", [{"status": 200, "body": "{}"}])
    sim.script("POST", "/v1/agent/moved", [{"status": 200, "body": "{}"}])
    body = '{"installation_id":"abc"}'
    r = ok(probe(sim.url + "/v1/agent/activate", "--method", "POST", "--body", body,
                 "--device-id", DEVICE_ID))
    assert r["status"] == 200
    first, second = sim.requests()
    assert second["path"] == "/v1/agent/moved"
    # Same origin: the credentials follow.
    assert header(second, "Authorization") == ["Bearer " + TOKEN]
    assert header(second, "X-Tavrin-Device-Id") == [DEVICE_ID]
    if kept:
        assert second["method"] == "POST" and second["body"] == body.encode()
        assert header(second, "Content-Type") == ["application/json"]
        assert header(second, "Content-Length") == [str(len(body))]
    else:
        assert second["method"] == "GET" and second["body"] == b""
        assert not {"content-type", "content-length"} & set(names(second))


def test_redirect_to_another_origin_drops_credentials(make_sim):
    home, other = make_sim(), make_sim()
    home.script("POST", "/v1/agent/activate", [{"status": 307, "redirect": other.url + "/v1/agent/activate"}])
    r = ok(probe(home.url + "/v1/agent/activate", "--method", "POST", "--body", "{}",
                 "--device-id", DEVICE_ID, "--print-body"))
    assert r["status"] == 200 and "device_id" in r["body"]
    [sent] = home.requests()
    [moved] = other.requests()
    assert CREDENTIAL_HEADERS <= set(names(sent))
    assert not CREDENTIAL_HEADERS & set(names(moved))
    assert moved["body"] == b"{}"


def test_credentials_return_with_the_original_origin(make_sim):
    home, other = make_sim(), make_sim()
    home.script("GET", "/v1/agent/config", [{"status": 302, "redirect": other.url + "/bounce"}])
    other.script("GET", "/bounce", [{"status": 302, "redirect": home.url + "/v1/agent/config?again=1"}])
    ok(probe(home.url + "/v1/agent/config", "--device-id", DEVICE_ID))
    [bounce] = other.requests()
    assert not CREDENTIAL_HEADERS & set(names(bounce))
    first, back = home.requests()
    assert back["path"] == "/v1/agent/config?again=1"
    assert header(back, "Authorization") == ["Bearer " + TOKEN]


@pytest.mark.parametrize("hops,fails", [(10, False), (11, True)])
def test_redirect_limit(sim, hops, fails):
    sim.script("GET", "/loop", [{"status": 302, "redirect": "/loop"}] * hops + [{"status": 200, "body": "{}"}])
    r = probe(sim.url + "/loop")
    if fails:
        assert r["kind"] == "network"
        assert r["error"] == f'Get "{sim.url}/loop": stopped after 10 redirects'
        assert len(sim.requests()) == 11
    else:
        assert ok(r)["status"] == 200
        assert len(sim.requests()) == 11


def test_endless_redirect_loop_fails(sim):
    sim.script("GET", "/v1/agent/config", [{"status": 308, "redirect": "/v1/agent/config"}], repeat=True)
    r = probe(sim.url + "/v1/agent/config")
    assert "stopped after 10 redirects" in r["error"] and r["kind"] == "network"


def test_redirect_without_location_is_the_answer(sim):
    sim.script("GET", "/v1/agent/config", [{"status": 302, "body": "moved"}])
    r = ok(probe(sim.url + "/v1/agent/config", "--print-body"))
    assert r["status"] == 302 and r["body"] == "moved"


# ---- proxies -----------------------------------------------------------------

@pytest.mark.cross_client
@pytest.mark.parametrize("kind,auth", [
    ("http", False), ("http", True), ("https", False), ("socks5", False), ("socks5", True)])
@pytest.mark.parametrize("tls", [False, True], ids=["http-dest", "https-dest"])
def test_requests_go_through_the_configured_proxy(make_sim, make_proxy, ca_dir, kind, auth, tls):
    sim = make_sim(tls=tls)
    proxy = make_proxy(kind, auth=auth)
    r = ok(probe(sim.url + "/v1/agent/config", "--proxy", proxy.url, "--device-id", DEVICE_ID,
                 env=tls_env(ca_dir)))
    assert r["status"] == 200
    [req] = sim.requests()
    assert proxy.carried(req), (req["client"], proxy.log_text())
    # The proxy's credentials are for the proxy: they never reach the server.
    assert "proxy-authorization" not in names(req)
    assert header(req, "Authorization") == ["Bearer " + TOKEN]


@pytest.mark.parametrize("kind", ["http", "socks5"])
@pytest.mark.parametrize("user,password", [("user", "wrong"), (None, None)], ids=["wrong", "none"])
@pytest.mark.parametrize("tls", [False, True], ids=["http-dest", "https-dest"])
def test_proxy_refuses_bad_credentials(make_sim, make_proxy, ca_dir, kind, user, password, tls):
    sim = make_sim(tls=tls)
    proxy = make_proxy(kind, auth=True)
    url = sim.url + "/v1/agent/config"
    r = probe(url, "--proxy", proxy.url_with(user, password), env=tls_env(ca_dir))
    if kind == "http" and not tls:
        # A plain request through an HTTP proxy gets the proxy's own refusal
        # (tinyproxy answers 407 without credentials, 401 for wrong ones).
        assert r["status"] in (401, 407) and r["kind"] == "none", r
    else:
        assert r["kind"] == "network", r
        assert r["error"].startswith(f'Get "{url}": ')
    assert sim.requests() == []


def test_percent_encoded_proxy_credentials_are_decoded(sim, make_proxy):
    proxy = make_proxy("http", auth=True)
    r = ok(probe(sim.url + "/v1/agent/config", "--proxy", proxy.url_with("%75ser", "p%61ss")))
    assert r["status"] == 200 and proxy.carried(sim.requests()[0])


def test_https_proxy_must_be_trusted(sim, https_proxy):
    r = probe(sim.url + "/v1/agent/config", "--proxy", https_proxy.url, env=base_env())
    assert r["kind"] == "tls", r
    assert sim.requests() == []


@pytest.mark.cross_client
def test_socks_proxy_resolves_names(make_sim, socks_proxy, ca_dir):
    sim = make_sim(tls=True)
    url = f"https://localhost:{sim.port}/v1/agent/config"
    ok(probe(url, "--proxy", socks_proxy.url, env=tls_env(ca_dir)))
    assert socks_proxy.carried(sim.requests()[0])
    assert f"localhost:{sim.port}" in socks_proxy.log_text()
    # A name only the proxy tries to resolve fails there, not as a local DNS failure.
    r = probe("https://nothing.invalid/v1/agent/config", "--proxy", socks_proxy.url)
    assert r["kind"] == "network" and "SOCKS" in r["error"], r


def test_unresolvable_proxy_is_dns_kind(sim):
    r = probe(sim.url + "/v1/agent/config", "--proxy", "http://nothing.invalid:3128")
    assert r["kind"] == "dns", r
    assert sim.requests() == []


@pytest.mark.parametrize("host", ["127.0.0.1", "localhost"])
def test_loopback_is_proxied_unless_bypassed(sim, tinyproxy, host):
    url = f"http://{host}:{sim.port}/v1/agent/config"
    ok(probe(url, "--proxy", tinyproxy.url, "--no-proxy", "example.com,.example.net"))
    ok(probe(url, "--proxy", tinyproxy.url, "--no-proxy", f"example.com,{host}"))
    via_proxy, direct = sim.requests()
    assert tinyproxy.carried(via_proxy)
    assert direct["client"][0] == "127.0.0.1"


@pytest.mark.parametrize("entry,bypassed", [
    ("127.0.0.1", True),
    ("127.0.0.1:{port}", True),
    ("127.0.0.1:1", False),           # another port than the URL names
    ("127.0.0.0/8", True),
    ("*", True),
    ("localhost", False),             # no name resolution
    ("127.0.0.1 , other", True),
], ids=["host", "host-port", "other-port", "cidr", "star", "name", "spaces"])
def test_bypass_list_with_ports(sim, tinyproxy, entry, bypassed):
    ok(probe(sim.url + "/v1/agent/config", "--proxy", tinyproxy.url, "--no-proxy",
             entry.format(port=sim.port)))
    [req] = sim.requests()
    assert tinyproxy.carried(req) != bypassed, req["client"]


@pytest.mark.parametrize("bypass,direct", [("127.0.0.1:1", True), ("127.0.0.9", False)])
def test_port_entry_applies_to_a_url_without_port(tinyproxy, bypass, direct):
    # With no listener on port 80 a direct attempt is refused by the system,
    # while the proxy answers the attempt itself and logs the request.
    try:
        socket.create_connection(("127.0.0.1", 80), timeout=2).close()
        pytest.skip("something listens on 127.0.0.1:80")
    except OSError:
        pass
    url = "http://127.0.0.1/v1/agent/config-no-port"
    r = probe(url, "--proxy", tinyproxy.url, "--no-proxy", bypass)
    if direct:
        assert r["kind"] == "network" and "port 80" in r["error"], r
        assert "config-no-port" not in tinyproxy.log_text()
    else:
        assert "config-no-port" in tinyproxy.log_text()


def test_proxy_choice_is_made_for_every_hop(make_sim, tinyproxy):
    home, other = make_sim(), make_sim()
    other_url = f"http://localhost:{other.port}/v1/agent/config"
    home.script("GET", "/v1/agent/config", [{"status": 302, "redirect": other_url}])
    ok(probe(home.url + "/v1/agent/config", "--proxy", tinyproxy.url, "--no-proxy", "127.0.0.1"))
    assert not tinyproxy.carried(home.requests()[0])
    assert tinyproxy.carried(other.requests()[0])


# ---- the proxy environment -------------------------------------------------

def test_environment_proxy_is_used_without_a_configured_one(make_sim, tinyproxy, ca_dir):
    sim = make_sim(tls=True)
    ok(probe(sim.url + "/v1/agent/config", env=tls_env(ca_dir, HTTPS_PROXY=tinyproxy.url)))
    ok(probe(sim.url + "/v1/agent/config", env=tls_env(ca_dir, HTTPS_PROXY=tinyproxy.url,
                                                        NO_PROXY="127.0.0.1")))
    via_env, exempt = sim.requests()
    assert tinyproxy.carried(via_env)
    assert exempt["client"][0] == "127.0.0.1"


@pytest.mark.parametrize("var", ["HTTP_PROXY", "http_proxy"])
def test_environment_http_proxy_in_either_case(sim, tinyproxy, var):
    ok(probe(sim.url + "/v1/agent/config", env=base_env(**{var: tinyproxy.url})))
    ok(probe(sim.url + "/v1/agent/config", env=base_env(**{var: tinyproxy.url, "NO_PROXY": "127.0.0.1"})))
    via_env, exempt = sim.requests()
    assert tinyproxy.carried(via_env)
    assert exempt["client"][0] == "127.0.0.1"


def test_environment_plays_no_part_with_a_configured_proxy(make_sim, make_proxy, ca_dir):
    sim = make_sim(tls=True)
    configured, from_env = make_proxy("http"), make_proxy("http")
    env = tls_env(ca_dir, HTTPS_PROXY=from_env.url, https_proxy=from_env.url, NO_PROXY="*")
    ok(probe(sim.url + "/v1/agent/config", "--proxy", configured.url, env=env))
    ok(probe(sim.url + "/v1/agent/config", "--proxy", configured.url, "--no-proxy", "127.0.0.1", env=env))
    proxied, bypassed = sim.requests()
    assert configured.carried(proxied)
    assert bypassed["client"][0] == "127.0.0.1"
