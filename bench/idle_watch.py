#!/usr/bin/python3
"""The idle agent with its network change watch open: prints figures,
asserts nothing.

For the dynamic build (build/) and the static musl build for this machine
(build-x86_64-linux-musl/dist/) where they are built: the agent runs against
the control-plane simulator with 8 relays (stand-in tunnel clients) and the
default 30 s refresh; once its clients run it is left alone for 20 s, and
the bench prints its threads, the context switches of all its threads over
those 20 s, its Pss (/proc/PID/smaps_rollup) and whether its route netlink
socket is open (an entry of /proc/PID/net/netlink with the agent's port id
and the IPv6 address and link groups). Then, in a network namespace of its
own when run as root, the time from an address change (`ip addr add`) and
from SIGUSR1 to the report it starts, a few times each, the previous round
more than 5 s before.

Usage: bench/idle_watch.py [--idle SECONDS] [--samples N]
"""
import argparse
import json
import os
import pathlib
import signal
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests/integration"))
from sim_fixtures import Sim, relay  # noqa: E402  the simulator and its admin API

RELAYS = 8
GROUPS = 0x1 | 0x100  # RTMGRP_LINK | RTMGRP_IPV6_IFADDR
BUILDS = [("dynamic", ROOT / "build/tavrin-agent"),
          ("static x86_64", ROOT / "build-x86_64-linux-musl/dist/tavrin-agent")]


def switches(pid):
    total = 0
    for task in pathlib.Path(f"/proc/{pid}/task").iterdir():
        for line in (task / "status").read_text().splitlines():
            if line.startswith(("voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:")):
                total += int(line.split()[1])
    return total


def pss_kib(pid):
    for line in pathlib.Path(f"/proc/{pid}/smaps_rollup").read_text().splitlines():
        if line.startswith("Pss:"):
            return int(line.split()[1])
    return -1


def watch_open(pid):
    """True when the agent holds a route netlink socket with both groups."""
    inodes = set()
    for fd in pathlib.Path(f"/proc/{pid}/fd").iterdir():
        try:
            target = os.readlink(fd)
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[8:-1])
    for line in pathlib.Path(f"/proc/{pid}/net/netlink").read_text().splitlines()[1:]:
        f = line.split()
        # sk Eth Pid Groups Rmem Wmem Dump Locks Drops Inode
        if f[1] == "0" and f[-1] in inodes and int(f[3], 16) & GROUPS == GROUPS:
            return True
    return False


def wait(pred, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if pred():
            return
        time.sleep(0.05)
    raise RuntimeError(f"no {what} within {timeout} s")


def start(agent, sim, work, preexec=None):
    (work / "etc").mkdir(parents=True, exist_ok=True)
    (work / "etc/device.id").write_text("0f8fad5b-d9cb-469f-a165-70867728950e\n")
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "DEVICE_TOKEN": "tok-bench",
           "CONTROL_API_URL": sim.url, "DEVICE_ID_FILE": str(work / "etc/device.id"),
           "INSTALLATION_ID_FILE": str(work / "etc/install.id"),
           "FRPC_PATH": str(ROOT / "tools/fake_frpc/fake_frpc"), "FRPC_CONFIG_PATH": str(work / "var/frpc.toml"),
           "STATUS_PATH": str(work / "var/status.json"), "CONFIG_REFRESH_SECONDS": "30"}
    log = open(work / "agent.log", "wb")
    p = subprocess.Popen([str(agent)], env=env, stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                         preexec_fn=preexec)
    wait(lambda: b"tunnel clients started" in (work / "agent.log").read_bytes(), 30, "clients started")
    return p


def stop(p):
    p.send_signal(signal.SIGTERM)
    p.wait(timeout=20)


def reports(sim):
    return [(r["time"], json.loads(r["body"])["ipv6"]) for r in sim.requests("/v1/agent/ip-report")]


def idle(name, agent, seconds):
    with tempfile.TemporaryDirectory() as tmp:
        work = pathlib.Path(tmp)
        sim = Sim(work, work)  # plain http: no CA
        try:
            sim.set_relays([relay(f"relay-{i}") for i in range(RELAYS)])
            p = start(agent, sim, work)
            try:
                time.sleep(1)  # the start's own work (clients' records, status) settles
                before, threads = switches(p.pid), len(os.listdir(f"/proc/{p.pid}/task"))
                time.sleep(seconds)
                woke = switches(p.pid) - before
                print(f"{name:14} idle {seconds:.0f} s: {woke} wake-ups, {threads} threads, Pss {pss_kib(p.pid)} KiB, "
                      f"netlink watch open: {watch_open(p.pid)}")
            finally:
                stop(p)
        finally:
            sim.stop()


def latencies(agent, samples):
    ns = f"tvwbench{os.getpid()}"
    subprocess.run(["ip", "netns", "add", ns], check=True)
    try:
        def ip(*a):
            subprocess.run(["ip", "-n", ns, *a], check=True)
        ip("link", "set", "lo", "up")
        ip("link", "add", "w0", "type", "veth", "peer", "name", "p0")
        ip("link", "set", "w0", "up")
        ip("link", "set", "p0", "up")
        fd = os.open(f"/run/netns/{ns}", os.O_RDONLY)
        import ctypes
        libc = ctypes.CDLL(None, use_errno=True)
        own = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
        libc.setns(fd, 0x40000000)
        try:
            with tempfile.TemporaryDirectory() as tmp:
                work = pathlib.Path(tmp)
                sim = Sim(work, work)  # plain http: no CA
                p = None
                try:
                    p = start(agent, sim, work)
                    changes, signals = [], []
                    for i in range(samples):
                        for kind, out in (("change", changes), ("signal", signals)):
                            wait(lambda: time.time() - reports(sim)[-1][0] > 5.3, 15, "the round gap")
                            n = len(reports(sim))
                            t0 = time.time()
                            if kind == "change":
                                ip("-6", "addr", "add", f"2001:db8:1::{i + 1:x}/64", "dev", "w0", "nodad")
                            else:
                                p.send_signal(signal.SIGUSR1)
                            wait(lambda: len(reports(sim)) > n, 20, "a report")
                            out.append(reports(sim)[n][0] - t0)
                    fmt = lambda xs: ", ".join(f"{x:.3f}" for x in xs)  # noqa: E731
                    print(f"address change -> report: {fmt(changes)} s")
                    print(f"SIGUSR1 -> report:        {fmt(signals)} s")
                finally:
                    if p:
                        stop(p)
                    sim.stop()
        finally:
            libc.setns(own, 0x40000000)
            os.close(own)
            os.close(fd)
    finally:
        subprocess.run(["ip", "netns", "del", ns], check=False)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--idle", type=float, default=20)
    ap.add_argument("--samples", type=int, default=3)
    args = ap.parse_args()
    for name, agent in BUILDS:
        if agent.exists():
            idle(name, agent, args.idle)
        else:
            print(f"{name:14} not built ({agent})")
    if os.geteuid() == 0 and BUILDS[0][1].exists():
        latencies(BUILDS[0][1], args.samples)
    else:
        print("address change latencies: need root and build/tavrin-agent")


if __name__ == "__main__":
    main()
