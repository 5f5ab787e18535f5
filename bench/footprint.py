#!/usr/bin/python3
"""Footprint of the agent, side by side for each build found: prints figures,
asserts nothing.

For the dynamic Debian build (build/) and the static musl build for this
machine (build-x86_64-linux-musl/dist/), running against the control-plane
simulator with 8 relays (stand-in tunnel clients on loopback):
- size of the stripped binary;
- idle VmRSS, VmHWM and Pss (/proc/PID/smaps_rollup), threads and VmSize;
- wake-ups: context switches of all the agent's threads over an idle stretch
  between two refresh ticks, and per refresh cycle;
- CPU time per refresh cycle (all threads, from /proc/PID/task/*/schedstat);
- the restart overhead: one client is killed, and the time until the agent
  logs "tunnel clients started" for the new group, less the fixed 3 s
  restart pause, is the cost of the stop, the address report and fetch, the
  relay files and the starts (median of a few). The agent logs that line
  once every client's program has been started. The stand-in is Python, so
  its start-up competes with the agent for the CPUs; --light-client uses a
  stand-in that only sleeps, to show the agent's own share. The bench only
  blocks meanwhile (no polling of its own to compete).
Then the stripped sizes of the other cross-built agents.

Usage: bench/footprint.py [--cycles N] [--light-client]
"""
import argparse
import os
import pathlib
import shutil
import signal
import statistics
import subprocess
import threading
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests/integration"))
from sim_fixtures import Sim, relay  # noqa: E402  the simulator and its admin API
REFRESH = 5
RELAYS = 8
RESTART_PAUSE = 3.0  # the agent's fixed pause before a group is started again
RESTARTS = 5
GO_REFERENCE_PSS_KIB = 6100 * 1000 // 1024  # the Go-built agent, idle: 6.1 MB
BUILDS = {  # label: (binary, is it stripped already)
    "dynamic (Debian)": (ROOT / "build/tavrin-agent", False),
    "static x86_64-musl": (ROOT / "build-x86_64-linux-musl/dist/tavrin-agent", True),
}
CROSS = ["mipsel-linux-musl", "aarch64-linux-musl"]


def status_kib(pid, field):
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith(field + ":"):
            return int(line.split()[1])
    return 0


def pss_kib(pid):
    for line in pathlib.Path(f"/proc/{pid}/smaps_rollup").read_text().splitlines():
        if line.startswith("Pss:"):
            return int(line.split()[1])
    return 0


def tasks(pid):
    return list(pathlib.Path(f"/proc/{pid}/task").iterdir())


def switches(pid):
    total = 0
    for task in tasks(pid):
        for line in (task / "status").read_text().splitlines():
            if line.startswith(("voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:")):
                total += int(line.split()[1])
    return total


def cpu_ns(pid):
    return sum(int((task / "schedstat").read_text().split()[0]) for task in tasks(pid))


def children(pid):
    out = []
    for task in tasks(pid):
        try:
            out += (task / "children").read_text().split()
        except OSError:
            pass  # a thread that has just ended
    return out


def wait_for(pred, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if pred():
            return True
        time.sleep(0.05)
    return False


def running_clients(pid):
    """The children that have become the tunnel client (exec done)."""
    out = set()
    agent = os.readlink(f"/proc/{pid}/exe")
    for c in children(pid):
        try:
            if os.readlink(f"/proc/{c}/exe") != agent:
                out.add(c)
        except OSError:
            pass
    return out


class StartedLines:
    """Reads the agent's log and notes when each "tunnel clients started"
    line arrived."""

    def __init__(self, stream):
        self.times = []
        self._cv = threading.Condition()
        threading.Thread(target=self._read, args=(stream,), daemon=True).start()

    def _read(self, stream):
        for line in stream:
            if b" tunnel clients started " in line:
                with self._cv:
                    self.times.append(time.monotonic())
                    self._cv.notify_all()

    def wait_past(self, n, timeout):
        with self._cv:
            self._cv.wait_for(lambda: len(self.times) > n, timeout)
            return self.times[n] if len(self.times) > n else None


def restart_overhead_ms(pid, started):
    """Kills one client; returns the ms beyond the restart pause until the
    agent logs the start of the new group."""
    old = running_clients(pid)
    seen = len(started.times)
    t0 = time.monotonic()
    os.kill(int(min(old)), signal.SIGKILL)
    logged = started.wait_past(seen, RESTART_PAUSE + 30)
    if logged is None:
        sys.exit("the agent did not restart its clients")
    if not wait_for(lambda: len(running_clients(pid)) == RELAYS and not running_clients(pid) & old, 10):
        sys.exit("the agent logged a start but runs no new group")
    return (logged - t0 - RESTART_PAUSE) * 1000


def config_fetches(sim):
    return len(sim.requests("/v1/agent/config"))


def stripped_size(binary, is_stripped, work):
    if is_stripped:
        return binary.stat().st_size
    copy = work / (binary.name + ".stripped")
    shutil.copy(binary, copy)
    subprocess.run(["strip", str(copy)], check=True)
    return copy.stat().st_size


LIGHT_CLIENT = """#!/bin/sh
exec sleep 86400
"""


def measure(binary, is_stripped, cycles, light_client):
    work = pathlib.Path(tempfile.mkdtemp(prefix="tavrin-bench."))
    frpc = ROOT / "tools/fake_frpc/fake_frpc"
    if light_client:
        frpc = work / "light_frpc"
        frpc.write_text(LIGHT_CLIENT)
        frpc.chmod(0o755)
    sim = Sim(ca_dir=work, workdir=work)
    agent = None
    try:
        sim.set_relays([relay(f"relay-{i}") for i in range(RELAYS)])
        (work / "device.id").write_text("")
        env = {"PATH": os.environ["PATH"], "DEVICE_TOKEN": "bench-token", "CONTROL_API_URL": sim.url,
               "DEVICE_ID_FILE": str(work / "device.id"), "INSTALLATION_ID_FILE": str(work / "install.id"),
               "FRPC_PATH": str(frpc), "FRPC_CONFIG_PATH": str(work / "frpc.toml"),
               "STATUS_PATH": str(work / "status.json"), "CONFIG_REFRESH_SECONDS": str(REFRESH)}
        agent = subprocess.Popen([str(binary)], env=env, stdin=subprocess.DEVNULL,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        started = StartedLines(agent.stderr)
        if not wait_for(lambda: len(children(agent.pid)) == RELAYS, 30):
            sys.exit(f"{binary}: the agent did not start {RELAYS} tunnel clients")
        out = {"size": stripped_size(binary, is_stripped, work)}

        # An idle stretch strictly between two ticks.
        n = config_fetches(sim)
        wait_for(lambda: config_fetches(sim) > n, REFRESH + 5)
        time.sleep(0.5)
        before = switches(agent.pid)
        time.sleep(REFRESH - 2)
        out["idle_switches"] = switches(agent.pid) - before
        out["vsz"] = status_kib(agent.pid, "VmSize")
        out["rss"] = status_kib(agent.pid, "VmRSS")
        out["hwm"] = status_kib(agent.pid, "VmHWM")
        out["pss"] = pss_kib(agent.pid)
        out["threads"] = len(tasks(agent.pid))

        start_fetches, start_switches, start_cpu = config_fetches(sim), switches(agent.pid), cpu_ns(agent.pid)
        wait_for(lambda: config_fetches(sim) >= start_fetches + cycles, cycles * (REFRESH + 2))
        done = max(config_fetches(sim) - start_fetches, 1)
        out["cycle_switches"] = (switches(agent.pid) - start_switches) / done
        out["cycle_cpu_ms"] = (cpu_ns(agent.pid) - start_cpu) / done / 1e6
        out["rss_after"] = status_kib(agent.pid, "VmRSS")
        out["cycles"] = done

        logged = []
        for _ in range(RESTARTS):
            logged.append(restart_overhead_ms(agent.pid, started))
            time.sleep(0.5)  # the new group settles
        out["restart_ms"] = statistics.median(logged)
        out["restart_range"] = (min(logged), max(logged))
        return out
    finally:
        if agent and agent.poll() is None:
            agent.terminate()
            agent.wait(timeout=20)
        sim.stop()
        shutil.rmtree(work, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cycles", type=int, default=6)
    ap.add_argument("--light-client", action="store_true",
                    help="a shell stand-in that only waits, instead of the Python one")
    args = ap.parse_args()

    results = {}
    for label, (binary, is_stripped) in BUILDS.items():
        if binary.exists():
            print(f"measuring {label}: {binary.relative_to(ROOT)}", file=sys.stderr)
            results[label] = measure(binary, is_stripped, args.cycles, args.light_client)
        else:
            print(f"skipping {label}: {binary.relative_to(ROOT)} is not built", file=sys.stderr)
    if not results:
        sys.exit("nothing to measure: build the agent first")

    rows = [
        ("stripped binary (bytes)", lambda r: f"{r['size']:,}"),
        (f"idle VmRSS, {RELAYS} relays (KiB)", lambda r: str(r["rss"])),
        ("idle VmHWM (KiB)", lambda r: str(r["hwm"])),
        ("idle Pss (KiB)", lambda r: str(r["pss"])),
        ("Pss / Go reference (6.1 MB)", lambda r: f"{r['pss'] / GO_REFERENCE_PSS_KIB:.0%}"),
        ("threads", lambda r: str(r["threads"])),
        ("VmSize, address space (KiB)", lambda r: str(r["vsz"])),
        (f"wake-ups over {REFRESH - 2} s between ticks", lambda r: str(r["idle_switches"])),
        ("wake-ups per refresh cycle", lambda r: f"{r['cycle_switches']:.1f}"),
        ("CPU per refresh cycle (ms)", lambda r: f"{r['cycle_cpu_ms']:.2f}"),
        ("VmRSS after the cycles (KiB)", lambda r: str(r["rss_after"])),
        (f"restart beyond the {RESTART_PAUSE:.0f} s pause (ms)", lambda r: f"{r['restart_ms']:.0f}"),
        (f"  lowest-highest of {RESTARTS}", lambda r: "{:.0f}-{:.0f}".format(*r["restart_range"])),
    ]
    labels = list(results)
    width = max(len(r[0]) for r in rows)
    print(f"{'':{width}} | " + " | ".join(f"{l:>18}" for l in labels))
    print("-" * width + "-|-" + "-|-".join("-" * 18 for _ in labels))
    for name, fmt in rows:
        print(f"{name:{width}} | " + " | ".join(f"{fmt(results[l]):>18}" for l in labels))
    counted = ", ".join(f"{l}: {results[l]['cycles']} cycles" for l in labels)
    print(f"(per-cycle figures over {counted}; the Go-built reference restarted in 90 ms beyond the pause)")

    for target in CROSS:
        binary = ROOT / f"build-{target}/dist/tavrin-agent"
        if binary.exists():
            print(f"stripped {target}: {binary.stat().st_size:,} bytes")


if __name__ == "__main__":
    main()
