#!/usr/bin/python3
"""Footprint of the agent: prints figures, asserts nothing.

- size of the stripped binary;
- resident memory after the first start and after N refresh cycles;
- CPU wake-ups: context switches of all the agent's threads over an idle
  stretch between refresh ticks, and per refresh cycle.

Usage: bench/footprint.py [--cycles N]   (needs build/tavrin-agent; runs the
control-plane simulator and the stand-in tunnel client on loopback)
"""
import argparse
import json
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.request

ROOT = pathlib.Path(__file__).resolve().parents[1]
AGENT = ROOT / os.environ.get("TAVRIN_BUILD_DIR", "build") / "tavrin-agent"
REFRESH = 5


def rss_kib(pid):
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


def switches(pid):
    total = 0
    for task in pathlib.Path(f"/proc/{pid}/task").iterdir():
        for line in (task / "status").read_text().splitlines():
            if line.startswith(("voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:")):
                total += int(line.split()[1])
    return total


def config_fetches(api):
    with urllib.request.urlopen(api + "/_sim/requests") as r:
        return sum(1 for q in json.load(r) if q["path"] == "/v1/agent/config")


def wait_for(pred, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if pred():
            return True
        time.sleep(0.05)
    return False


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cycles", type=int, default=12)
    args = ap.parse_args()
    if not AGENT.exists():
        sys.exit(f"{AGENT} is not built")

    work = pathlib.Path(tempfile.mkdtemp(prefix="tavrin-bench."))
    stripped = work / "tavrin-agent.stripped"
    shutil.copy(AGENT, stripped)
    subprocess.run(["strip", str(stripped)], check=True)
    print(f"binary: {AGENT.stat().st_size} bytes, stripped {stripped.stat().st_size} bytes")

    sim = subprocess.Popen(["/usr/bin/python3", str(ROOT / "tools/controlplane_sim/sim.py"), "--port", "0"],
                           stdout=subprocess.PIPE, text=True)
    agent = None
    try:
        port = sim.stdout.readline().split()[1]
        api = f"http://127.0.0.1:{port}"
        (work / "device.id").write_text("")
        env = {"PATH": os.environ["PATH"], "DEVICE_TOKEN": "bench-token", "CONTROL_API_URL": api,
               "DEVICE_ID_FILE": str(work / "device.id"), "INSTALLATION_ID_FILE": str(work / "install.id"),
               "FRPC_PATH": str(ROOT / "tools/fake_frpc/fake_frpc"), "FRPC_CONFIG_PATH": str(work / "frpc.toml"),
               "STATUS_PATH": str(work / "status.json"), "CONFIG_REFRESH_SECONDS": str(REFRESH)}
        agent = subprocess.Popen([str(AGENT)], env=env, stdin=subprocess.DEVNULL,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not wait_for(lambda: config_fetches(api) >= 1, 20):
            sys.exit("the agent did not fetch its configuration")
        time.sleep(1)
        print(f"rss after start: {rss_kib(agent.pid)} KiB")

        # An idle stretch strictly between two ticks.
        n = config_fetches(api)
        wait_for(lambda: config_fetches(api) > n, REFRESH + 5)
        time.sleep(0.5)
        before = switches(agent.pid)
        time.sleep(REFRESH - 2)
        idle = switches(agent.pid) - before
        print(f"idle: {idle} context switches over {REFRESH - 2} s between ticks (all threads)")

        start_fetches = config_fetches(api)
        start_switches = switches(agent.pid)
        wait_for(lambda: config_fetches(api) >= start_fetches + args.cycles, args.cycles * (REFRESH + 2))
        done = config_fetches(api) - start_fetches
        per = (switches(agent.pid) - start_switches) / max(done, 1)
        print(f"after {done} refresh cycles: rss {rss_kib(agent.pid)} KiB, {per:.1f} context switches per cycle")
    finally:
        if agent and agent.poll() is None:
            agent.terminate()
            agent.wait(timeout=20)
        sim.terminate()
        sim.wait(timeout=10)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
