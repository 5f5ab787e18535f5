#!/usr/bin/python3
"""Soak: many restarts of a group of tunnel clients that all exit at once.
Prints figures, asserts nothing.

The agent runs against the control-plane simulator with 8 relays and the
stand-in tunnel client in mode exit0, so every client ends as soon as it
starts and the agent restarts the whole group, cycle after cycle. At the
first cycle's restart pause and at the last one's it samples the agent's
VmRSS and VmHWM (/proc/<pid>/status), open descriptors (/proc/<pid>/fd),
threads (/proc/<pid>/task) and child processes, and prints them side by side
with the growth.

A cycle takes a little over 3 s: the agent's restart pause is a fixed 3 s
(src/core/loop.cpp, not a setting), and nothing else is waited for. So the
default is 40 cycles (about two and a half minutes); --long runs 500 (about
half an hour).

Usage: bench/soak.py [--cycles N | --long] [--relays N]
(needs build/tavrin-agent, or TAVRIN_BUILD_DIR=build-x; everything listens on
loopback)
"""
import argparse
import os
import pathlib
import shutil
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
AGENT = ROOT / os.environ.get("TAVRIN_BUILD_DIR", "build") / "tavrin-agent"
FAKE_FRPC = ROOT / "tools" / "fake_frpc" / "fake_frpc"
DEVICE_ID = "0b5e2f0c-3c1a-4d2e-9f00-1234567890ab"
# Into the restart pause: the group has been stopped and the next one not
# yet started, so every sample sees the agent in the same state.
SAMPLE_DELAY = 1.5

# The integration suite's simulator handle, agent runner and relay shape.
sys.path.insert(0, str(ROOT / "tests" / "integration"))
from sim_fixtures import Sim, relay  # noqa: E402


def children(pid):
    """(alive, zombies) among the processes whose parent is pid."""
    alive = zombies = 0
    for entry in pathlib.Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            stat = (entry / "stat").read_text()
        except OSError:
            continue
        fields = stat[stat.rindex(")") + 2:].split()
        if int(fields[1]) == pid:
            if fields[0] == "Z":
                zombies += 1
            else:
                alive += 1
    return alive, zombies


def sample(pid):
    status = {}
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        key, _, value = line.partition(":")
        status[key] = value.split()
    stat = pathlib.Path(f"/proc/{pid}/stat").read_text()
    fields = stat[stat.rindex(")") + 2:].split()
    ticks = os.sysconf("SC_CLK_TCK")
    alive, zombies = children(pid)
    return {
        "VmRSS (KiB)": int(status["VmRSS"][0]),
        "VmHWM (KiB)": int(status["VmHWM"][0]),
        "open descriptors": len(os.listdir(f"/proc/{pid}/fd")),
        "threads": len(os.listdir(f"/proc/{pid}/task")),
        "child processes": alive,
        "zombie children": zombies,
        "CPU time (s)": round((int(fields[11]) + int(fields[12])) / ticks, 2),
    }


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--cycles", type=int, default=40, help="restart cycles (default 40)")
    ap.add_argument("--long", action="store_true", help="500 cycles")
    ap.add_argument("--relays", type=int, default=8, help="relays, 1 to 8 (default 8)")
    args = ap.parse_args()
    cycles = 500 if args.long else args.cycles
    if cycles < 2 or not 1 <= args.relays <= 8:
        ap.error("at least 2 cycles and 1 to 8 relays")
    if not AGENT.exists():
        sys.exit(f"{AGENT} is not built; run scripts/build.sh")

    tmp = pathlib.Path(tempfile.mkdtemp(prefix="tavrin-soak-"))
    # A copy, so that a rebuild during the run does not swap the program.
    agent_bin = tmp / "tavrin-agent"
    shutil.copy2(AGENT, agent_bin)
    sim = Sim(ca_dir=tmp, workdir=tmp)
    agent = None
    try:
        sim.set_relays([relay(f"relay-{i}") for i in range(args.relays)])

        (tmp / "etc").mkdir()
        (tmp / "etc" / "device.id").write_text(DEVICE_ID + "\n")
        env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LANG": "C.UTF-8", "TZ": "UTC",
            "DEVICE_TOKEN": "tok-soak", "CONTROL_API_URL": sim.url,
            "DEVICE_ID_FILE": str(tmp / "etc" / "device.id"),
            "INSTALLATION_ID_FILE": str(tmp / "etc" / "install.id"),
            "FRPC_PATH": str(FAKE_FRPC), "FRPC_CONFIG_PATH": str(tmp / "var" / "frpc.toml"),
            "STATUS_PATH": str(tmp / "var" / "status.json"),
            "FAKE_FRPC_MODE": "exit0", "CONFIG_REFRESH_SECONDS": "30",
        }
        print(f"soak: {cycles} cycles of {args.relays} tunnel clients that exit at once "
              f"(a cycle is the fixed 3 s restart pause and a start)", flush=True)
        started = time.monotonic()
        os.environ["TAVRIN_AGENT"] = str(agent_bin)
        from conftest import AgentProcess  # reads TAVRIN_AGENT
        agent = AgentProcess([], env)
        started_rx = rf" INFO tunnel clients started relays={args.relays}$"
        exited_rx = r" WARN tunnel client exited "

        agent.wait_for(started_rx, timeout=60)
        agent.wait_for(exited_rx, timeout=60)
        time.sleep(SAMPLE_DELAY)
        first = sample(agent.proc.pid)
        first_at = time.monotonic()
        step = max(1, cycles // 10)
        for n in range(step, cycles + 1, step):
            agent.wait_for(started_rx, count=n, timeout=60 + 10 * step)
            print(f"  cycle {n}/{cycles}, {time.monotonic() - started:.0f}s", flush=True)
        agent.wait_for(exited_rx, count=cycles, timeout=60)
        time.sleep(SAMPLE_DELAY)
        last = sample(agent.proc.pid)
        per_cycle = (time.monotonic() - first_at) / (cycles - 1)

        agent.stop()
        rc = agent.proc.returncode
        errors = agent.log_lines("ERROR")

        print(f"\n{'':20} {'cycle 1':>12} {f'cycle {cycles}':>12} {'growth':>12}")
        for key in first:
            a, b = first[key], last[key]
            growth = round(b - a, 2) if isinstance(a, float) else b - a
            print(f"{key:20} {a:>12} {b:>12} {growth:>+12}")
        print(f"\ntime per cycle: {per_cycle:.2f}s; whole run {time.monotonic() - started:.0f}s")
        print(f"agent exit status after SIGTERM: {rc}; ERROR lines: {len(errors)}")
        for l in errors[:5]:
            print("  " + l)
    finally:
        if agent is not None:
            agent.stop()
        sim.stop()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
