"""Kept connections: an answer that fits its limit is read to its end, so the
next request (the fetch after the address report, the next refresh) goes on
the same connection; a connection the server or a proxy ends is replaced
without a failed request. Counted at the server: the simulator records each
connection and the connection of every request, nginx logs its own
connection number."""
import signal

import pytest

from sim_fixtures import header
from test_http_client import DEVICE_ID, ok, probe, tls_env
from test_run import Device, config_requests, wait_until

REFRESHES = 3  # the first round and two unchanged refreshes after it


def run_refreshes(sim, agent_process, tmp_path, **settings):
    """A fresh device's agent until REFRESHES fetches were answered, then
    stopped; the agent and the requests the simulator recorded."""
    dev = Device(tmp_path, sim.url, **settings)
    a = agent_process([], dev.env)
    a.wait_for(r"tunnel clients started relays=2")
    wait_until(lambda: len(config_requests(sim)) >= REFRESHES, timeout=60, what=f"{REFRESHES} refreshes")
    a.signal(signal.SIGTERM)
    assert a.wait() == 0
    return dev, a, sim.requests()


def assert_nothing_failed(dev, a):
    assert a.log_lines("ERROR") == [] and a.log_lines("WARN") == [], "\n".join(a.lines)
    assert not dev.diagnostic.exists()


@pytest.mark.cross
@pytest.mark.parametrize("tls", [False, True], ids=["http", "https"])
def test_one_connection_serves_activation_report_fetch_and_the_next_refreshes(make_sim, agent_process, tmp_path,
                                                                              tls):
    sim = make_sim(tls=tls)
    dev, a, requests = run_refreshes(sim, agent_process, tmp_path, SSL_CERT_FILE=sim.ca_file)
    paths = [r["path"] for r in requests]
    assert paths[:3] == ["/v1/agent/activate", "/v1/agent/ip-report", "/v1/agent/config"]
    assert paths.count("/v1/agent/config") >= REFRESHES
    [conn] = sim.connections()
    assert conn["tls"] is tls and conn["requests"] == len(requests)
    assert {r["connection"] for r in requests} == {conn["serial"]}
    assert_nothing_failed(dev, a)


@pytest.mark.cross
@pytest.mark.parametrize("tls", [False, True], ids=["http", "https"])
@pytest.mark.parametrize("options,per_connection", [
    # Idle longer than the server allows between refreshes: one connection
    # each round, shared by its report and fetch.
    pytest.param({"idle_close": 1}, 2, id="idle-close"),
    pytest.param({"close_after_answer": True}, 1, id="close-after-answer"),
    pytest.param({"close_after_answer": "announced"}, 1, id="announced-close"),
])
def test_a_server_that_ends_kept_connections_costs_no_failed_request(make_sim, agent_process, tmp_path, tls,
                                                                     options, per_connection):
    sim = make_sim(tls=tls)
    sim.set_options(**options)
    dev, a, requests = run_refreshes(sim, agent_process, tmp_path, SSL_CERT_FILE=sim.ca_file)
    conns = sim.connections()
    # The first connection also carried the activation.
    assert [c["requests"] for c in conns[1:]] == [per_connection] * (len(conns) - 1)
    assert sum(c["requests"] for c in conns) == len(requests)
    assert_nothing_failed(dev, a)


PROXY_KINDS = ["http", "https", "socks5"]  # tinyproxy (CONNECT), stunnel in front of it, microsocks
BODY = '{"client_version":"0.0.0","ipv6":""}'


@pytest.mark.cross_client
@pytest.mark.parametrize("kind", [None, *PROXY_KINDS], ids=["direct", *PROXY_KINDS])
@pytest.mark.parametrize("close_after_answer", [False, True, "announced"],
                         ids=["kept", "server-closes", "server-announces-close"])
def test_the_connection_is_kept_through_each_proxy_and_replaced_when_ended(make_sim, make_proxy, ca_dir, kind,
                                                                           close_after_answer):
    sim = make_sim(tls=True)
    sim.set_options(close_after_answer=close_after_answer)
    via = ["--proxy", make_proxy(kind).url] if kind else []
    # POSTs with a body: a request on a kept connection that turns out dead
    # is sent again, body and all, on a new one.
    results = probe(sim.url + "/v1/agent/ip-report", "--method", "POST", "--body", BODY, "--count", "3",
                    "--device-id", DEVICE_ID, *via, env=tls_env(ca_dir))
    assert [ok(r)["status"] for r in results] == [200] * 3
    requests = sim.requests()
    assert [r["body"].decode() for r in requests] == [BODY] * 3
    assert all(header(r, "Authorization") for r in requests)
    conns = sim.connections()
    assert len(conns) == (3 if close_after_answer else 1), conns
    assert [r["connection"] for r in requests] == [c["serial"] for c in conns for _ in range(c["requests"])]


@pytest.mark.cross_client
@pytest.mark.parametrize("kind,tls", [
    (None, False), (None, True), ("socks5", False), ("socks5", True),
    # An http destination goes through an http(s) proxy as the proxy's own
    # request, not through a tunnel: the connection to the server is the
    # proxy's.
    ("http", True), ("https", True),
], ids=lambda v: {None: "direct", False: "http", True: "https"}.get(v, v))
def test_a_request_on_a_kept_connection_that_dies_unanswered_is_sent_again(make_sim, make_proxy, ca_dir, kind, tls):
    sim = make_sim(tls=tls)
    # The second request reaches the server on the kept connection, which
    # then ends it without a word.
    sim.script("POST", "/v1/agent/ip-report", [{"body": "{}"}, {"close": True}])
    via = ["--proxy", make_proxy(kind).url] if kind else []
    results = probe(sim.url + "/v1/agent/ip-report", "--method", "POST", "--body", BODY, "--count", "2", *via,
                    env=tls_env(ca_dir))
    assert [ok(r)["status"] for r in results] == [200] * 2
    requests = sim.requests()
    assert [r["body"].decode() for r in requests] == [BODY] * 3
    first, dropped, again = (r["connection"] for r in requests)
    assert first == dropped != again, sim.connections()


VALUE = '{"relay_configs":[]}'


@pytest.mark.cross_client
@pytest.mark.parametrize("answer,rule,kept", [
    # Read to the end: the connection stays.
    pytest.param({"body": "x" * 4096}, [], True, id="exactly-the-limit"),
    pytest.param({"body": VALUE + " " * 3000}, ["--first-json"], True, id="value-and-its-rest"),
    pytest.param({"body": VALUE, "gzip": True}, ["--first-json"], True, id="gzip"),
    pytest.param({"status": 302, "redirect": "/v1/agent/config", "body": "moved"}, [], True, id="redirect"),
    # Not read to the end: the connection is closed, never drained.
    pytest.param({"body_size": 4097}, [], False, id="past-the-limit"),
    pytest.param({"body": VALUE + " " * 4096}, ["--first-json"], False, id="value-with-rest-past-the-limit"),
    pytest.param({"body": "x" * 4096, "gzip": True}, [], False, id="encoded-reaching-the-limit"),
    # The rest is held back: reading stops at the value.
    pytest.param({"body": VALUE + " " * 8, "drip": {"bytes": len(VALUE), "interval": 3}}, ["--first-json"],
                 False, id="rest-held-back"),
])
def test_an_answer_not_read_to_its_end_closes_its_connection(sim, answer, rule, kept):
    sim.script("GET", "/v1/agent/config", [answer])
    first, second = probe(sim.url + "/v1/agent/config", "--count", "2", "--limit", "4096", *rule,
                          "--print-body")
    assert ok(first)["status"] == 200 and first["body_error"] == ""
    if "--first-json" in rule:
        assert first["body"].startswith(VALUE)
    assert ok(second)["status"] == 200
    serials = [r["connection"] for r in sim.requests()]
    assert len(serials) == (3 if "redirect" in answer else 2)
    assert (len(set(serials)) == 1) is kept, sim.connections()


@pytest.mark.cross_client
@pytest.mark.parametrize("tls", [False, True], ids=["http", "https"])
def test_the_wire_allowance_counts_each_request_on_a_kept_connection(make_sim, ca_dir, tls):
    # Three answers near the largest body on one connection: together far
    # more than one request's 4 MiB allowance, each well within it.
    sim = make_sim(tls=tls)
    big = '{"pad":"' + "p" * (1900 << 10) + '"}'
    sim.script("GET", "/v1/agent/config", [{"body": big}], repeat=True)
    results = probe(sim.url + "/v1/agent/config", "--count", "3", "--limit", str(2 << 20), "--first-json",
                    env=tls_env(ca_dir))
    assert [(ok(r)["status"], r["body_len"]) for r in results] == [(200, len(big))] * 3
    [conn] = sim.connections()
    assert conn["requests"] == 3


@pytest.mark.cross_client
@pytest.mark.parametrize("tls", [False, True], ids=["http", "https"])
def test_the_stop_ends_a_request_on_a_kept_connection(make_sim, ca_dir, tls):
    sim = make_sim(tls=tls)
    # The second answer would come long after the stop.
    sim.script("GET", "/v1/agent/config", [{"body": "{}"}, {"delay": 60, "body": "{}"}])
    first, second = probe(sim.url + "/v1/agent/config", "--count", "2", "--cancel-after-ms", "3000",
                          env=tls_env(ca_dir))
    assert ok(first)["status"] == 200
    assert second["status"] == 0 and second["error"].endswith(": context canceled"), second
    kept, stopped = (r["connection"] for r in sim.requests())
    assert kept == stopped
