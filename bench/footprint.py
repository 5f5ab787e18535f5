#!/usr/bin/python3
"""Footprint of the agent, side by side for each build found: prints figures,
asserts nothing.

For the dynamic Debian build (build/) and the static musl build for this
machine (build-x86_64-linux-musl/dist/), and with --reference the same
programs of another checkout in the same run (the last landed program, say),
each beside this checkout's, running against the control-plane simulator
with 8 relays (stand-in tunnel clients on loopback):
- size of the stripped binary;
- idle VmRSS, VmHWM and Pss (/proc/PID/smaps_rollup), threads and VmSize;
- the idle Pss split by what the pages hold (/proc/PID/smaps): the program's
  code, its read-only data (with the unwind tables), its data and bss, the
  heap (brk and the allocator's anonymous maps) and the thread stacks (an
  anonymous map right above a guard page, the main stack);
- wake-ups: context switches of all the agent's threads over an idle stretch
  between two refresh ticks, and per refresh cycle;
- per unchanged refresh (the address report and the fetch, same relays), over
  a stretch of --cycles refreshes that starts and ends between two ticks: the
  new TCP connections that carried agent requests, with --tls the TLS
  handshakes among them, full and resumed (both counted at the simulator), the
  CPU time (the mean, and the lowest and highest refresh), and the peak memory above idle (VmHWM - VmRSS after the stretch,
  VmHWM reset to VmRSS at its start through /proc/PID/clear_refs);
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

The code and read-only data count as they are mapped, and Linux maps a file's
pages around each one a program first touches (fault-around, 64 KiB at a
time) as far as the page cache holds them: the same program reads up to some
hundred KiB more or less, depending on how much of its file the cache held at
its start (a file just written or read is there whole; one pushed out by
other work in part). Each program's file is therefore read whole just before
it starts, as a router's flash file system holds it once it has been read,
so every run starts from the same cache. A page that another process maps
too counts half: a program file that some other process runs meanwhile (a
test of the same build) is named on stderr, its figures not to be trusted.

With --tls the simulator speaks https and the agent trusts it through the
system's whole CA bundle with the test CA added, as a router trusts its
control plane: the TLS library, its handshakes and its trust store show in the
figures. With --server-closes the simulator ends every connection after its
answer, as a server that keeps none.

CPU time is the scheduler's: the process's CPU clock (clock_getcpuclockid),
the nanoseconds every thread of the process has run, those that have ended
included, as the kernel sums them for the thread group. The agent's
connection-watch thread lives only while a transfer runs, so summing the live
threads' /proc/PID/task/*/schedstat at the end of a stretch misses its share;
/proc/PID/stat counts ended threads too, but in clock ticks of 10 ms, as much
as a refresh costs; taskstats over generic netlink gives the same nanoseconds
but asks for CAP_NET_ADMIN in the first network namespace and for one more
protocol in the bench. Context switches are still counted over the live
threads (the process-wide counts of ended threads are not in /proc).

With --emulator the MIPS and ARM programs (this checkout's and the
reference's) are measured too, each under its qemu-user program with the CPU
model of the weakest router it serves (EMULATORS below): the CPU figures are
qemu's, translation included, and the memory figures qemu's own with the
program's.

Usage: bench/footprint.py [--cycles N] [--light-client] [--tls] [--server-closes]
                          [--emulator] [--reference DIR | --reference-rev REV]
  --reference DIR      a checkout whose router programs are built
                       (build-<target>/dist/tavrin-agent; build/tavrin-agent,
                       its Debian program, measured when there)
  --reference-rev REV  check REV out into a work tree under $TAVRIN_CACHE
                       (default /var/cache/tavrin), build its router programs
                       with its own scripts/cross/build.sh and its Debian
                       program, and use that
"""
import argparse
import ctypes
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
SETTLE = 1.0  # after a refresh's fetch arrives, ample for the agent to finish it


def router_targets():
    """Every row of the targets file (scripts/cross/targets.tsv), in its order."""
    sys.path.insert(0, str(ROOT / "scripts/cross"))
    import targets  # noqa: PLC0415  scripts/cross/targets.py
    return targets.load()


ROUTER_TARGETS = router_targets()
TARGETS = [t.triple for t in ROUTER_TARGETS]
SIZE_LIMITS = {t.triple: t.max_bytes for t in ROUTER_TARGETS}
NATIVE_TARGET = next(t.triple for t in ROUTER_TARGETS if not t.qemu)
# target: (qemu-user program, CPU model of the weakest router the program serves)
EMULATORS = {t.triple: (t.qemu, t.qemu_cpu) for t in ROUTER_TARGETS if t.qemu}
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


_LIBC = ctypes.CDLL(None, use_errno=True)


def cpu_ns(pid):
    """CPU time of every thread of the process, ended ones included (ns)."""
    clock = ctypes.c_int()
    err = _LIBC.clock_getcpuclockid(pid, ctypes.byref(clock))
    if err:
        sys.exit(f"clock_getcpuclockid({pid}): {os.strerror(err)}")
    return time.clock_gettime_ns(clock.value)


def new_connections(sim, before):
    """The connections that carried agent requests since `before` of them:
    how many, and of the TLS ones how many made a full handshake and how many
    resumed a session."""
    since = sim.connections()[before:]
    tls = [c for c in since if c["tls"]]
    return {"new": len(since), "full": sum(not c["resumed"] for c in tls),
            "resumed": sum(bool(c["resumed"]) for c in tls)}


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


def warm_page_cache(binary):
    """Reads the whole program file: see the module's text."""
    with open(binary, "rb") as f:
        while f.read(1 << 20):
            pass


def other_mappers(binary, own):
    """Processes other than `own` that map the program file."""
    path = str(pathlib.Path(binary).resolve())
    out = []
    for proc in pathlib.Path("/proc").iterdir():
        if not proc.name.isdigit() or int(proc.name) == own:
            continue
        try:
            if any(line.endswith(" " + path) for line in (proc / "maps").read_text().splitlines()):
                out.append(int(proc.name))
        except OSError:
            pass  # ended meanwhile, or not ours to read
    return out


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


def trust_test_ca(work):
    """As on a router: the simulator's test CA (made in `work`) among the
    system's whole bundle of roots. Returns the environment that names it."""
    subprocess.run(["bash", str(ROOT / "tools/controlplane_sim/make_ca.sh"), str(work)],
                   check=True, capture_output=True, timeout=60)
    bundle = work / "bundle.pem"
    bundle.write_bytes(pathlib.Path(SYSTEM_BUNDLE).read_bytes() + (work / "ca.pem").read_bytes())
    return {"SSL_CERT_FILE": str(bundle)}


def prepare_run(sim, work, frpc, token, extra_env):
    """The simulator's RELAYS relays and a device not activated yet in `work`;
    returns the agent's environment for them."""
    sim.set_relays([relay(f"relay-{i}") for i in range(RELAYS)])
    (work / "device.id").write_text("")
    return {"PATH": os.environ["PATH"], "DEVICE_TOKEN": token, "CONTROL_API_URL": sim.url,
            "DEVICE_ID_FILE": str(work / "device.id"), "INSTALLATION_ID_FILE": str(work / "install.id"),
            "FRPC_PATH": str(frpc), "FRPC_CONFIG_PATH": str(work / "frpc.toml"),
            "STATUS_PATH": str(work / "status.json"), "CONFIG_REFRESH_SECONDS": str(REFRESH),
            **extra_env}


def measure(build, cycles, light_client, tls, server_closes):
    binary = build["binary"]
    work = pathlib.Path(tempfile.mkdtemp(prefix="tavrin-bench."))
    frpc = ROOT / "tools/fake_frpc/fake_frpc"
    if light_client:
        frpc = work / "light_frpc"
        frpc.write_text(LIGHT_CLIENT)
        frpc.chmod(0o755)
    extra_env = trust_test_ca(work) if tls else {}
    sim = Sim(ca_dir=work, workdir=work, tls=tls, close_after_answer=server_closes)
    agent = None
    try:
        env = prepare_run(sim, work, frpc, "bench-token", extra_env)
        warm_page_cache(binary)
        agent = subprocess.Popen(build["run"] + [str(binary)], env=env, stdin=subprocess.DEVNULL,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        started = StartedLines(agent.stderr)
        if not wait_for(lambda: len(children(agent.pid)) == RELAYS, 30):
            sys.exit(f"{binary}: the agent did not start {RELAYS} tunnel clients")
        out = {"size": stripped_size(binary, build["stripped"], work)}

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
        if sharers := other_mappers(binary, agent.pid):
            print(f"{binary}: also mapped by process {', '.join(map(str, sharers))}: its Pss is shared",
                  file=sys.stderr)
        out["split"] = pss_split(agent.pid)
        out["threads"] = len(tasks(agent.pid))

        # The refreshes, from between two ticks to between two ticks: the
        # peak is counted from here on, above what is resident now.
        pathlib.Path(f"/proc/{agent.pid}/clear_refs").write_text("5")
        start_conns = len(sim.connections())
        start_fetches, start_switches = config_fetches(sim), switches(agent.pid)
        cpu = [cpu_ns(agent.pid)]  # at each point between two ticks, one refresh apart
        for k in range(1, cycles + 1):
            if not wait_for(lambda: config_fetches(sim) >= start_fetches + k, REFRESH + 5):
                break
            time.sleep(SETTLE)
            cpu.append(cpu_ns(agent.pid))
        sw, rss, hwm = switches(agent.pid), status_kib(agent.pid, "VmRSS"), status_kib(agent.pid, "VmHWM")
        done = max(config_fetches(sim) - start_fetches, 1)
        each = [(b - a) / 1e6 for a, b in zip(cpu, cpu[1:])] or [0.0]
        out["cycle_switches"] = (sw - start_switches) / done
        out["cycle_cpu_ms"] = (cpu[-1] - cpu[0]) / done / 1e6
        out["cycle_cpu_range"] = (min(each), max(each))
        out["rss_after"] = rss
        out["peak_above"] = hwm - rss
        out["cycles"] = done
        out["conns"] = {k: v / done for k, v in new_connections(sim, start_conns).items()}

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


def reference_targets(tree):
    """The router targets a checkout's own scripts know: its targets file, or
    for a checkout from before there was one, the list in its common.sh."""
    table = tree / "scripts/cross/targets.tsv"
    if table.exists():
        return {line.split("\t", 1)[0] for line in table.read_text().splitlines()
                if line.strip() and not line.startswith("#") and not line.startswith("triple\t")}
    common = (tree / "scripts/cross/common.sh").read_text()
    listed = common.split("TAVRIN_TARGETS=(", 1)[1].split(")", 1)[0] if "TAVRIN_TARGETS=(" in common else ""
    return set(listed.split())


def reference_checkout(rev, targets):
    """A work tree of REV with its router programs for `targets` built by its
    own scripts, and its Debian program as its scripts/build.sh builds it."""
    sha = subprocess.run(["git", "-C", str(ROOT), "rev-parse", "--verify", rev + "^{commit}"],
                         check=True, capture_output=True, text=True).stdout.strip()
    tree = pathlib.Path(os.environ.get("TAVRIN_CACHE", "/var/cache/tavrin")) / "bench-reference" / sha[:12]
    if not (tree / ".git").exists():
        tree.parent.mkdir(parents=True, exist_ok=True)
        subprocess.run(["git", "-C", str(ROOT), "worktree", "add", "--detach", str(tree), sha],
                       check=True, stdout=subprocess.DEVNULL)
    # Only what REV's own scripts build: a target added since is not REV's.
    known = reference_targets(tree)
    missing = [t for t in targets if t in known and not (tree / f"build-{t}/dist/tavrin-agent").exists()]
    if missing:
        print(f"building the reference {rev} ({sha[:12]}) in {tree}: {' '.join(missing)}", file=sys.stderr)
        subprocess.run(["bash", "scripts/cross/build.sh", *missing], cwd=tree, check=True, stdout=sys.stderr)
    if not (tree / "build/tavrin-agent").exists():
        print(f"building the reference's Debian program in {tree}/build", file=sys.stderr)
        # scripts/build.sh's steps, on a few cores of a shared machine
        subprocess.run(["cmake", "-S", ".", "-B", "build", "-DCMAKE_BUILD_TYPE=MinSizeRel"], cwd=tree,
                       check=True, stdout=subprocess.DEVNULL)
        subprocess.run(["cmake", "--build", "build", "-j4", "--target", "tavrin-agent"], cwd=tree,
                       check=True, stdout=sys.stderr)
    return tree


# The CPU models the router programs were built for before the targets file
# set each one's baseline: a checkout from then runs only on these.
EARLIER_MODELS = {"mipsel-linux-musl": "24Kc", "aarch64-linux-musl": "cortex-a53"}


def emulated_models(reference):
    """target -> the CPU model both programs of a pair run as: this tree's,
    or where the reference predates the targets file, the model its program
    was built for (which runs this tree's program too: the newer baselines
    are no higher)."""
    models = {t: model for t, (_, model) in EMULATORS.items()}
    if reference and not (reference / "scripts/cross/targets.tsv").exists():
        models.update({t: m for t, m in EARLIER_MODELS.items() if t in models})
    return models


def router_builds(root, targets, label, models):
    """The router programs of a checkout, each run natively or under its emulator."""
    out = {}
    for t in targets:
        binary = root / f"build-{t}/dist/tavrin-agent"
        short = t.replace("-linux", "")
        if t not in EMULATORS:
            out[f"{label} {short}"] = {"binary": binary, "stripped": True, "run": [], "pair": t}
            continue
        qemu, model = EMULATORS[t][0], models[t]
        if not shutil.which(qemu):
            print(f"skipping {label} {short}: {qemu} is not installed", file=sys.stderr)
            continue
        out[f"{label} {t.split('-')[0]}, qemu"] = {"binary": binary, "stripped": True,
                                                   "run": [shutil.which(qemu), "-cpu", model], "pair": t}
    return out


def ratio(results, label, ref, key):
    if ref not in results or label not in results or not results[ref][key]:
        return ""
    return f"{results[label][key] / results[ref][key]:.2f}x"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cycles", type=int, default=8, help="refreshes in the measured stretch")
    ap.add_argument("--light-client", action="store_true",
                    help="a shell stand-in that only waits, instead of the Python one")
    ap.add_argument("--tls", action="store_true",
                    help="the simulator over https, trusted through the system's whole CA bundle")
    ap.add_argument("--server-closes", action="store_true",
                    help="the simulator ends every connection after its answer")
    ap.add_argument("--emulator", action="store_true",
                    help="the MIPS and ARM programs too, each under its qemu-user program")
    group = ap.add_mutually_exclusive_group()
    group.add_argument("--reference", type=pathlib.Path,
                       help="a checkout whose router programs are built")
    group.add_argument("--reference-rev", help="a revision to check out and build as the reference")
    args = ap.parse_args()

    measured = [NATIVE_TARGET] + ([t for t in EMULATORS if t in TARGETS] if args.emulator else [])
    reference = reference_checkout(args.reference_rev, measured) if args.reference_rev else args.reference
    builds = {"dynamic (Debian)": {"binary": ROOT / "build/tavrin-agent", "stripped": False, "run": []}}
    if reference:
        builds["reference Debian"] = {"binary": reference.resolve() / "build/tavrin-agent", "stripped": False,
                                      "run": []}
    models = emulated_models(reference.resolve() if reference else None)
    this = router_builds(ROOT, measured, "static", models)
    ref = router_builds(reference.resolve(), measured, "reference", models) if reference else {}
    for t in measured:  # each program beside its reference
        builds.update({k: v for k, v in this.items() if v["pair"] == t})
        builds.update({k: v for k, v in ref.items() if v["pair"] == t})

    results = {}
    for label, build in builds.items():
        if build["binary"].exists():
            print(f"measuring {label}: {build['binary']}", file=sys.stderr)
            results[label] = measure(build, args.cycles, args.light_client, args.tls, args.server_closes)
        else:
            print(f"skipping {label}: {build['binary']} is not built", file=sys.stderr)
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
        ("  lowest-highest refresh", lambda r: "{:.1f}-{:.1f}".format(*r["cycle_cpu_range"])),
        ("new connections per refresh", lambda r: f"{r['conns']['new']:.2f}"),
    ] + ([
        ("  TLS handshakes, full", lambda r: f"{r['conns']['full']:.2f}"),
        ("  TLS handshakes, resumed", lambda r: f"{r['conns']['resumed']:.2f}"),
    ] if args.tls else []) + [
        ("VmRSS after the cycles (KiB)", lambda r: str(r["rss_after"])),
        ("peak above it, VmHWM - VmRSS (KiB)", lambda r: f"+{r['peak_above']}"),
        (f"restart beyond the {RESTART_PAUSE:.0f} s pause (ms)", lambda r: f"{r['restart_ms']:.0f}"),
        (f"  lowest-highest of {RESTARTS}", lambda r: "{:.0f}-{:.0f}".format(*r["restart_range"])),
    ]
    labels = list(results)
    width = max(len(r[0]) for r in rows)
    cols = [max(len(l), 12) for l in labels]
    print(f"{'':{width}} | " + " | ".join(f"{l:>{c}}" for l, c in zip(labels, cols)))
    print("-" * width + "-|-" + "-|-".join("-" * c for c in cols))
    for name, fmt in rows:
        print(f"{name:{width}} | " + " | ".join(f"{fmt(results[l]):>{c}}" for l, c in zip(labels, cols)))
    cycles = {results[l]["cycles"] for l in labels}
    counted = f"{cycles.pop()} cycles each" if len(cycles) == 1 else \
        ", ".join(f"{l}: {results[l]['cycles']} cycles" for l in labels)
    server = "https" if args.tls else "plain http"
    if args.server_closes:
        server += ", every connection ended after its answer"
    print(f"(per-cycle figures over {counted}; {server}; "
          "the Go-built reference restarted in 90 ms beyond the pause)")
    if args.emulator:
        print("under qemu-user: " + ", ".join(f"{t} {q} -cpu {models[t]}" for t, (q, _) in EMULATORS.items()))
    pairs = [("dynamic (Debian)", "reference Debian")] + [
        (k, next((r for r, rv in ref.items() if rv["pair"] == v["pair"]), None)) for k, v in this.items()]
    for this_label, ref_label in pairs:
        if this_label in results and ref_label in results:
            print(f"{this_label} against the reference: " + ", ".join(
                f"{name} {ratio(results, this_label, ref_label, key)}"
                for key, name in (("pss", "idle Pss"), ("cycle_cpu_ms", "CPU per refresh cycle"),
                                  ("restart_ms", "restart overhead"))))

    print("\nstripped router programs (bytes):")
    for target in TARGETS:
        line = f"  {target:20}"
        for root in [ROOT] + ([reference.resolve()] if reference else []):
            binary = root / f"build-{target}/dist/tavrin-agent"
            line += f" {binary.stat().st_size:>12,}" if binary.exists() else f" {'(not built)':>12}"
        print(line + f"   at most {SIZE_LIMITS[target]:,}" + ("   (this build, reference)" if reference else ""))


if __name__ == "__main__":
    main()
