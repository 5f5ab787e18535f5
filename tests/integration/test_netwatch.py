"""Early rounds end to end: address changes seen by the system and refresh
requests (SIGUSR1), against the simulator and the stand-in tunnel client.

The address tests run in network namespaces made here: the agent's ("N")
holds two veth ends, w0 then w1 in interface order, whose peers p0 and p1 sit
in a second namespace ("P"), where an address can be duplicated for
duplicate address detection to fail. The test itself switches into N (its
own thread only) for the test's length, so the simulator, the agent, the
`ip` commands and the simulator's admin calls all live there.

The refresh period is 30 s: a report that follows a change well within it
comes from an early round. The figures printed (a change to its report) are
measured, not asserted; the assertions wait for events with deadlines.
"""
import contextlib
import ctypes
import itertools
import json
import os
import signal
import subprocess
import time

import pytest

from test_run import Device, wait_until

CLONE_NEWNET = 0x40000000
REFRESH = "30"
# Below the refresh period: a report that comes within it is an early one.
EARLY = 20
ROUND_GAP = 5.0
# The simulator stamps requests on arrival; rounds are timed by the agent's
# own clock. The gap between two reports may look that much shorter.
STAMP_SLACK = 0.25

_libc = ctypes.CDLL(None, use_errno=True)
_names = itertools.count()


def ip(*args, check=True):
    return subprocess.run(["ip", *args], check=check, capture_output=True, text=True, timeout=30)


@contextlib.contextmanager
def inside(ns):
    """Runs the calling thread (and what it starts) in namespace `ns`."""
    own = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
    target = os.open(f"/run/netns/{ns}", os.O_RDONLY)
    try:
        if _libc.setns(target, CLONE_NEWNET) != 0:
            raise OSError(ctypes.get_errno(), "setns")
        yield
    finally:
        if _libc.setns(own, CLONE_NEWNET) != 0:
            raise OSError(ctypes.get_errno(), "setns back")
        os.close(target)
        os.close(own)


class Net:
    def __init__(self, name, peer):
        self.name = name
        self.peer = peer

    def addr(self, *args):
        ip("-n", self.name, *args)

    def sysctl(self, key, value):
        subprocess.run(["ip", "netns", "exec", self.name, "sysctl", "-qw", f"{key}={value}"], check=True,
                       timeout=30)

    def tentative(self, dev, address):
        """The address's state on dev: "tentative", "dadfailed", "ok", or None when not listed."""
        out = ip("-n", self.name, "-6", "addr", "show", "dev", dev).stdout
        for line in out.splitlines():
            words = line.split()
            if len(words) > 1 and words[0] == "inet6" and words[1].split("/")[0] == address:
                return "dadfailed" if "dadfailed" in words else "tentative" if "tentative" in words else "ok"
        return None


@pytest.fixture
def net():
    if os.geteuid() != 0:
        pytest.skip("network namespaces need root")
    base = f"tvw{os.getpid()}n{next(_names)}"
    name, peer = base, base + "p"
    made = []
    try:
        for ns in (name, peer):
            ip("netns", "add", ns)
            made.append(ns)
            ip("-n", ns, "link", "set", "lo", "up")
        for i in (0, 1):
            ip("-n", name, "link", "add", f"w{i}", "type", "veth", "peer", "name", f"p{i}", "netns", peer)
            ip("-n", name, "link", "set", f"w{i}", "up")
            ip("-n", peer, "link", "set", f"p{i}", "up")
        with inside(name):
            yield Net(name, peer)
    finally:
        for ns in made:
            ip("netns", "del", ns, check=False)


def reports(sim, since=0.0):
    """(arrival time, reported address) of every ip-report from `since` on."""
    out = []
    for r in sim.requests("/v1/agent/ip-report"):
        if r["time"] >= since:
            out.append((r["time"], json.loads(r["body"])["ipv6"]))
    return out


def wait_report(sim, address, since, timeout=EARLY):
    """The first report of `address` that arrived after `since`."""
    got = []

    def found():
        got[:] = [r for r in reports(sim, since) if r[1] == address]
        return got

    wait_until(found, timeout, f"a report of {address!r}; reports: {reports(sim)}")
    return got[0]


def past_round_gap(sim):
    """Waits until the last round began more than 5 s ago, so that the next
    change is not held back by the bound and its latency shows alone."""
    wait_until(lambda: time.time() - reports(sim)[-1][0] > ROUND_GAP + STAMP_SLACK, 15, "the round gap")


def start_agent(sim, agent_process, tmp_path, first):
    dev = Device(tmp_path, sim.url, device_id="0f8fad5b-d9cb-469f-a165-70867728950e",
                 CONFIG_REFRESH_SECONDS=REFRESH)
    a = agent_process([], dev.env)
    a.wait_for(r" INFO tunnel clients started relays=2$")
    dev.wait_starts(2)
    wait_report(sim, first, 0)
    return a, dev


def assert_clients_kept(a, dev):
    assert len(dev.frpc_events("start")) == 2, dev.frpc_events()
    assert dev.frpc_events("stop") == []
    assert a.log_lines("WARN") == []


@pytest.mark.cross
def test_address_changes_are_reported_at_once_without_a_restart(net, make_sim, agent_process, tmp_path):
    net.addr("-6", "addr", "add", "2001:db8:2::2/64", "dev", "w1", "nodad")
    sim = make_sim()
    a, dev = start_agent(sim, agent_process, tmp_path, "2001:db8:2::2")
    steps = [
        ("added on the first interface", ["addr", "add", "2001:db8:1::1/64", "dev", "w0", "nodad"], "2001:db8:1::1"),
        ("removed", ["addr", "del", "2001:db8:1::1/64", "dev", "w0"], "2001:db8:2::2"),
        ("added again", ["addr", "add", "2001:db8:1::1/64", "dev", "w0", "nodad"], "2001:db8:1::1"),
        ("its interface down", ["link", "set", "w0", "down"], "2001:db8:2::2"),
        ("the last one's interface down", ["link", "set", "w1", "down"], ""),
        # A downed interface may have dropped its addresses: given again while down.
        ("an address on an interface that is down", ["addr", "replace", "2001:db8:2::2/64", "dev", "w1", "nodad"], ""),
        ("that interface up", ["link", "set", "w1", "up"], "2001:db8:2::2"),
    ]
    for what, cmd, want in steps:
        if not want and reports(sim)[-1][1] == "":
            # Nothing reportable before and after: no round to wait for.
            net.addr("-6", *cmd) if cmd[0] == "addr" else net.addr(*cmd)
            continue
        past_round_gap(sim)
        t0 = time.time()
        net.addr("-6", *cmd) if cmd[0] == "addr" else net.addr(*cmd)
        at, _ = wait_report(sim, want, t0)
        print(f"early round: {what}: reported {want!r} {at - t0:.3f} s after the change")
    assert_clients_kept(a, dev)


def test_a_burst_of_500_changes_makes_at_most_one_round_per_5s(net, make_sim, agent_process, tmp_path):
    net.addr("-6", "addr", "add", "2001:db8:2::2/64", "dev", "w1", "nodad")
    sim = make_sim()
    a, dev = start_agent(sim, agent_process, tmp_path, "2001:db8:2::2")
    lines = []
    for i in range(1, 251):
        lines.append(f"addr add 2001:db8:9::{i:x}/64 dev w0 nodad")
        if i > 1:
            lines.append(f"addr del 2001:db8:9::{i - 1:x}/64 dev w0")
    lines.append("addr add 2001:db8:2::3/64 dev w1 nodad")  # listed after the chosen one
    past_round_gap(sim)
    t0 = time.time()
    subprocess.run(["ip", "-n", net.name, "-batch", "-"], input="\n".join(lines) + "\n", text=True, check=True,
                   timeout=30)
    took = time.time() - t0
    final = "2001:db8:9::fa"
    at, _ = wait_report(sim, final, t0)
    print(f"burst of {len(lines)} changes in {took:.3f} s: {final} reported {at - t0:.3f} s after its start")
    assert took < 1.5, f"the burst took {took:.3f} s"
    # Every report since the burst began, the first pass before it included.
    times = [t for t, _ in reports(sim)]
    gaps = [b - a_ for a_, b in zip(times, times[1:])]
    assert all(g >= ROUND_GAP - STAMP_SLACK for g in gaps), gaps
    assert reports(sim)[-1][1] == final
    assert_clients_kept(a, dev)


def test_changes_that_cannot_move_the_address_start_no_round(net, make_sim, agent_process, tmp_path):
    net.addr("-6", "addr", "add", "2001:db8:1::1/64", "dev", "w0", "nodad")
    sim = make_sim()
    a, dev = start_agent(sim, agent_process, tmp_path, "2001:db8:1::1")
    past_round_gap(sim)
    t0 = time.time()
    net.addr("addr", "add", "192.0.2.1/24", "dev", "w0")
    net.addr("addr", "add", "198.51.100.1/24", "dev", "w1")
    net.addr("-6", "addr", "add", "2001:db8:2::2/64", "dev", "w1", "nodad")  # listed after the chosen one
    net.addr("-6", "addr", "add", "fd00::1/64", "dev", "w0", "nodad")  # first, but not reportable
    net.addr("addr", "del", "192.0.2.1/24", "dev", "w0")
    # A round they started would come about a second after them (the
    # settling time): give it several times that.
    with pytest.raises(AssertionError):
        wait_until(lambda: reports(sim, t0), 4, "a round")
    # The watch is alive: a change that moves the address is reported.
    net.addr("-6", "addr", "add", "2001:db8:3::3/64", "dev", "w0", "nodad")
    wait_report(sim, "2001:db8:3::3", t0)
    assert [addr for _, addr in reports(sim, t0)] == ["2001:db8:3::3"]
    assert_clients_kept(a, dev)


@pytest.mark.cross
@pytest.mark.parametrize("outcome", ["passes", "fails"])
def test_a_tentative_address_is_not_reported(net, make_sim, agent_process, tmp_path, outcome):
    net.addr("-6", "addr", "add", "2001:db8:2::2/64", "dev", "w1", "nodad")
    # Detection runs for 3 probes of 1 s each.
    net.sysctl("net.ipv6.conf.w0.dad_transmits", 3)
    if outcome == "fails":
        # The peer already holds it: the probes get an answer.
        ip("-n", net.peer, "-6", "addr", "add", "2001:db8:5::5/64", "dev", "p0", "nodad")
    sim = make_sim()
    a, dev = start_agent(sim, agent_process, tmp_path, "2001:db8:2::2")
    past_round_gap(sim)
    t0 = time.time()
    net.addr("-6", "addr", "add", "2001:db8:5::5/64", "dev", "w0")
    assert net.tentative("w0", "2001:db8:5::5") == "tentative"
    want = "ok" if outcome == "passes" else "dadfailed"
    wait_until(lambda: net.tentative("w0", "2001:db8:5::5") == want, 20, f"detection to end: {want}")
    ended = time.time()
    if outcome == "passes":
        at, _ = wait_report(sim, "2001:db8:5::5", t0)
        # Never reported before detection passed.
        assert all(t >= ended - STAMP_SLACK for t, addr in reports(sim, t0) if addr == "2001:db8:5::5")
        print(f"tentative address: reported {at - ended:.3f} s after detection passed "
              f"(detection took {ended - t0:.3f} s)")
    else:
        # The failure is a change of its own; give a round it might start its time.
        with pytest.raises(AssertionError):
            wait_until(lambda: any(addr != "2001:db8:2::2" for _, addr in reports(sim, t0)), 4, "a report")
        # Still watched: a usable address is reported.
        net.addr("-6", "addr", "add", "2001:db8:6::6/64", "dev", "w0", "nodad")
        wait_report(sim, "2001:db8:6::6", t0)
        assert "2001:db8:5::5" not in [addr for _, addr in reports(sim)]
    assert_clients_kept(a, dev)


def test_sigusr1_runs_a_round_and_a_storm_at_most_one_per_5s(sim, agent_process, tmp_path):
    dev = Device(tmp_path, sim.url, device_id="0f8fad5b-d9cb-469f-a165-70867728950e",
                 CONFIG_REFRESH_SECONDS=REFRESH)
    a = agent_process([], dev.env)
    a.wait_for(r" INFO tunnel clients started relays=2$")
    dev.wait_starts(2)
    wait_until(lambda: reports(sim), 20, "the first report")
    past_round_gap(sim)
    t0 = time.time()
    a.signal(signal.SIGUSR1)
    wait_until(lambda: reports(sim, t0), EARLY, "a round after SIGUSR1")
    first = reports(sim, t0)[0][0]
    print(f"SIGUSR1: round {first - t0:.3f} s after the signal")
    # 100 signals within about a second.
    for _ in range(100):
        a.signal(signal.SIGUSR1)
        time.sleep(0.01)
    storm_end = time.time()
    # The storm's round falls due 5 s after the last one began.
    wait_until(lambda: len(reports(sim, t0)) >= 2, EARLY, "the storm's round")
    times = [t for t, _ in reports(sim)]
    gaps = [b - a_ for a_, b in zip(times, times[1:])]
    assert all(g >= ROUND_GAP - STAMP_SLACK for g in gaps), gaps
    # One round answers the whole storm: none more once it is over.
    with pytest.raises(AssertionError):
        wait_until(lambda: len(reports(sim, storm_end)) >= 2, ROUND_GAP + 2, "another round")
    assert len(sim.requests("/v1/agent/config")) == len(times)
    assert a.proc.poll() is None
    assert_clients_kept(a, dev)


def test_without_notices_a_warning_once_and_the_timer_alone(sim, agent_process, tmp_path):
    # No descriptor left for the notices' socket once the stop signals have
    # theirs: the smallest limit under which the agent runs at all.
    import resource
    dev = Device(tmp_path, sim.url, device_id="0f8fad5b-d9cb-469f-a165-70867728950e", CONFIG_REFRESH_SECONDS="5")
    warning = " WARN network change notifications unavailable error=\"open network change notices: "
    for limit in range(7, 16):
        a = agent_process([], dev.env, preexec_fn=lambda n=limit: resource.setrlimit(resource.RLIMIT_NOFILE, (n, n)))
        try:
            a.wait_for(r" (WARN network change|ERROR agent stopped)", timeout=20)
        except AssertionError:
            a.stop()
            continue
        if a.log_lines("ERROR"):
            a.wait()
            continue
        break
    else:
        pytest.fail("no descriptor limit under which the agent ran without its notices")
    # Refreshes go on by the timer: two more rounds' attempts, and the warning stays one.
    a.wait_for(" public address report failed | tunnel clients started", count=1)
    start = a.mark()
    a.wait_for("public address report", count=2, start=start, timeout=30)
    assert [l for l in a.log_lines("WARN") if warning in l] == [next(l for l in a.lines if warning in l)]
    print(f"descriptor limit {limit}: {next(l for l in a.lines if warning in l)}")
    a.signal(signal.SIGTERM)
    assert a.wait() == 0
