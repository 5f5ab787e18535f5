#!/usr/bin/python3
"""Footprint of the agent, side by side for each build found: prints figures,
asserts nothing.

For the dynamic Debian build (build/) and the static musl build for this
machine (build-x86_64-linux-musl/dist/), and with --reference the static
build of another checkout in the same run (the last landed program, say),
running against the control-plane simulator with 8 relays (stand-in tunnel
clients on loopback):
- size of the stripped binary;
- idle VmRSS, VmHWM and Pss (/proc/PID/smaps_rollup), threads and VmSize;
- the idle Pss split by what the pages hold (/proc/PID/smaps): the program's
  code, its read-only data (with the unwind tables), its data and bss, the
  heap (brk and the allocator's anonymous maps) and the thread stacks (an
  anonymous map right above a guard page, the main stack);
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
Then the stripped sizes of the router programs (one per row of
scripts/cross/targets.tsv), with the reference's beside them and each
target's size limit.

With --tls the simulator speaks https and the agent trusts it through the
system's whole CA bundle with the test CA added, as a router trusts its
control plane: the TLS library, its handshakes and its trust store show in the
figures.

Usage: bench/footprint.py [--cycles N] [--light-client] [--tls]
                          [--reference DIR | --reference-rev REV]
  --reference DIR      a checkout whose router programs are built
                       (build-<target>/dist/tavrin-agent)
  --reference-rev REV  check REV out into a work tree under $TAVRIN_CACHE
                       (default /var/cache/tavrin), build its router programs
                       with its own scripts/cross/build.sh, and use that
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


def router_targets():
    """triple -> the stripped program's size limit, for every row of the targets file."""
    sys.path.insert(0, str(ROOT / "scripts/cross"))
    import targets  # noqa: PLC0415  scripts/cross/targets.py
    return {t.triple: t.max_bytes for t in targets.load()}


SIZE_LIMITS = router_targets()
TARGETS = list(SIZE_LIMITS)
SPLIT = ("code", "rodata", "data", "heap", "stacks", "other")
SYSTEM_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"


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


def pss_split(pid):
    """Pss (KiB) per kind of page: see the module's text."""
    exe = os.readlink(f"/proc/{pid}/exe")
    maps = []  # (start, end, perms, path, pss)
    for line in pathlib.Path(f"/proc/{pid}/smaps").read_text().splitlines():
        head = line.split(maxsplit=5)
        if "-" in head[0] and len(head) >= 5 and not head[0].endswith(":"):
            start, end = (int(x, 16) for x in head[0].split("-"))
            maps.append([start, end, head[1], head[5] if len(head) > 5 else "", 0])
        elif line.startswith("Pss:") and maps:
            maps[-1][4] = int(line.split()[1])
    out = dict.fromkeys(SPLIT, 0)
    for i, (start, end, perms, path, pss) in enumerate(maps):
        before = maps[i - 1] if i else None
        if path == exe:
            kind = "code" if "x" in perms else "data" if "w" in perms else "rodata"
        elif path == "[heap]":
            kind = "heap"
        elif path == "[stack]":
            kind = "stacks"
        elif path == "" and before and before[1] == start and before[3] == exe:
            kind = "data"  # the bss past the program's file
        elif path == "" and before and before[1] == start and before[2].startswith("---"):
            kind = "stacks"  # a thread's stack, above its guard page
        elif path == "" and "w" in perms:
            kind = "heap"
        else:
            kind = "other"
        out[kind] += pss
    return out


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


def measure(binary, is_stripped, cycles, light_client, tls):
    work = pathlib.Path(tempfile.mkdtemp(prefix="tavrin-bench."))
    frpc = ROOT / "tools/fake_frpc/fake_frpc"
    if light_client:
        frpc = work / "light_frpc"
        frpc.write_text(LIGHT_CLIENT)
        frpc.chmod(0o755)
    extra_env = {}
    if tls:
        # As on a router: the test CA among the system's whole bundle of roots.
        subprocess.run(["bash", str(ROOT / "tools/controlplane_sim/make_ca.sh"), str(work)],
                       check=True, capture_output=True, timeout=60)
        bundle = work / "bundle.pem"
        bundle.write_bytes(pathlib.Path(SYSTEM_BUNDLE).read_bytes() + (work / "ca.pem").read_bytes())
        extra_env["SSL_CERT_FILE"] = str(bundle)
    sim = Sim(ca_dir=work, workdir=work, tls=tls)
    agent = None
    try:
        sim.set_relays([relay(f"relay-{i}") for i in range(RELAYS)])
        (work / "device.id").write_text("")
        env = {"PATH": os.environ["PATH"], "DEVICE_TOKEN": "bench-token", "CONTROL_API_URL": sim.url,
               "DEVICE_ID_FILE": str(work / "device.id"), "INSTALLATION_ID_FILE": str(work / "install.id"),
               "FRPC_PATH": str(frpc), "FRPC_CONFIG_PATH": str(work / "frpc.toml"),
               "STATUS_PATH": str(work / "status.json"), "CONFIG_REFRESH_SECONDS": str(REFRESH),
               **extra_env}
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
        out["split"] = pss_split(agent.pid)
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


def reference_checkout(rev):
    """A work tree of REV with its router programs built by its own scripts."""
    sha = subprocess.run(["git", "-C", str(ROOT), "rev-parse", "--verify", rev + "^{commit}"],
                         check=True, capture_output=True, text=True).stdout.strip()
    tree = pathlib.Path(os.environ.get("TAVRIN_CACHE", "/var/cache/tavrin")) / "bench-reference" / sha[:12]
    if not (tree / ".git").exists():
        tree.parent.mkdir(parents=True, exist_ok=True)
        subprocess.run(["git", "-C", str(ROOT), "worktree", "add", "--detach", str(tree), sha],
                       check=True, stdout=subprocess.DEVNULL)
    if not all((tree / f"build-{t}/dist/tavrin-agent").exists() for t in TARGETS):
        print(f"building the reference {rev} ({sha[:12]}) in {tree}", file=sys.stderr)
        subprocess.run(["bash", "scripts/cross/build.sh"], cwd=tree, check=True, stdout=sys.stderr)
    return tree


def ratio(results, label, ref, key):
    if ref not in results or label not in results or not results[ref][key]:
        return ""
    return f"{results[label][key] / results[ref][key]:.2f}x"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cycles", type=int, default=6)
    ap.add_argument("--light-client", action="store_true",
                    help="a shell stand-in that only waits, instead of the Python one")
    ap.add_argument("--tls", action="store_true",
                    help="the simulator over https, trusted through the system's whole CA bundle")
    group = ap.add_mutually_exclusive_group()
    group.add_argument("--reference", type=pathlib.Path,
                       help="a checkout whose router programs are built")
    group.add_argument("--reference-rev", help="a revision to check out and build as the reference")
    args = ap.parse_args()

    reference = reference_checkout(args.reference_rev) if args.reference_rev else args.reference
    builds = dict(BUILDS)
    if reference:
        builds["reference x86_64-musl"] = (reference.resolve() / f"build-{TARGETS[0]}/dist/tavrin-agent", True)

    results = {}
    for label, (binary, is_stripped) in builds.items():
        if binary.exists():
            print(f"measuring {label}: {binary}", file=sys.stderr)
            results[label] = measure(binary, is_stripped, args.cycles, args.light_client, args.tls)
        else:
            print(f"skipping {label}: {binary} is not built", file=sys.stderr)
    if not results:
        sys.exit("nothing to measure: build the agent first")

    rows = [
        ("stripped binary (bytes)", lambda r: f"{r['size']:,}"),
        (f"idle VmRSS, {RELAYS} relays (KiB)", lambda r: str(r["rss"])),
        ("idle VmHWM (KiB)", lambda r: str(r["hwm"])),
        ("idle Pss (KiB)", lambda r: str(r["pss"])),
    ] + [(f"  of it {k} (KiB)", lambda r, k=k: str(r["split"][k])) for k in SPLIT] + [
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
    print(f"{'':{width}} | " + " | ".join(f"{l:>21}" for l in labels))
    print("-" * width + "-|-" + "-|-".join("-" * 21 for _ in labels))
    for name, fmt in rows:
        print(f"{name:{width}} | " + " | ".join(f"{fmt(results[l]):>21}" for l in labels))
    counted = ", ".join(f"{l}: {results[l]['cycles']} cycles" for l in labels)
    print(f"(per-cycle figures over {counted}; the Go-built reference restarted in 90 ms beyond the pause)")
    this, ref = "static x86_64-musl", "reference x86_64-musl"
    if this in results and ref in results:
        for key, name in (("pss", "idle Pss"), ("cycle_cpu_ms", "CPU per refresh cycle"),
                          ("restart_ms", "restart overhead")):
            print(f"{name}, this build against the reference: {ratio(results, this, ref, key)}")

    print("\nstripped router programs (bytes):")
    for target in TARGETS:
        line = f"  {target:20}"
        for root in [ROOT] + ([reference.resolve()] if reference else []):
            binary = root / f"build-{target}/dist/tavrin-agent"
            line += f" {binary.stat().st_size:>12,}" if binary.exists() else f" {'(not built)':>12}"
        print(line + f"   at most {SIZE_LIMITS[target]:,}" + ("   (this build, reference)" if reference else ""))


if __name__ == "__main__":
    main()
