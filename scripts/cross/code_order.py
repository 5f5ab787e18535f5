#!/usr/bin/python3
"""Writes scripts/cross/code_order.ld, the linker script that puts the code a
router program runs in use side by side at the start of its code, ahead of
the code it does not run.

Linux maps a program's pages around each one it first touches (fault-around,
64 KiB at a time), so one function run in a stretch of code otherwise unused
brings the whole stretch into memory, and with the link's own order (library
by library, in the order the link met them) nearly every stretch of the
program holds something that runs. Gathered, what runs fills as few
stretches as it can, and the code that never runs in the agent's ordinary
life (other proxies, failures, the activation's rarer answers, the TLS code
over plain http) stays on flash until it is needed.

How: the unstripped x86_64 program (build-x86_64-linux-musl/
tavrin-agent) runs under valgrind's callgrind against the control-plane
simulator, as footprint.py runs it (activation, 8 relays, a few refreshes, a
client's restart), over plain http, over https with the system's roots and
over https with a server that ends every connection (resumed handshakes);
every function it ran is named, first those plain http runs, then those https
adds, then those of resumed handshakes. Each function is its own section in
the link (the libraries and the agent are compiled to bitcode and linked with
link-time optimisation, which gives every function one); a name is written with every
other name of its address (aliases), so that the section is found under the
name it was made with. Objects built without a section per function (the C
runtime's assembly, parts of the C++ runtime) keep their plain `.text`, which
goes first as a whole. A function that is not named, or whose name changed
since, keeps its place in the rest: the script only moves what it names, so
an old script costs memory, never correctness. The same names serve every
router target (the same sources); target-only runtime functions stay in the
rest.

Usage: scripts/cross/code_order.py [--refreshes N]
  run after scripts/cross/build.sh x86_64-linux-musl, when the code has
  changed much; valgrind comes from Debian (apt-get install valgrind).
"""
import argparse
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "bench"))
import footprint  # noqa: E402  the bench's start of an agent against the simulator
from sim_fixtures import Sim  # noqa: E402

PROGRAM = ROOT / "build-x86_64-linux-musl" / "tavrin-agent"
OUT = ROOT / "scripts" / "cross" / "code_order.ld"
# A member of libc++'s std::function wrapper of one callable, the callable's
# type as group 1.
FUNCTION_MEMBER = re.compile(r"^_ZNK?St3__110__function6__funcI(.*)E"
                             r"(?:7__clone|18destroy_deallocate|7destroy|D[012]|cl|6target|11target_type)E")
# Plain http, https with the connection kept, https with a server that ends
# every connection after its answer (the resumed handshakes): (tls, closes).
RUNS = ((False, False), (True, False), (True, True))


def profile(tls, closes, refreshes, work):
    """The names of the functions the program ran, in callgrind's order."""
    extra = footprint.trust_test_ca(work) if tls else {}
    out = work / "callgrind.out"
    sim = Sim(ca_dir=work, workdir=work, tls=tls, close_after_answer=closes)
    agent = None
    try:
        env = footprint.prepare_run(sim, work, ROOT / "tools/fake_frpc/fake_frpc", "profile-token", extra)
        agent = subprocess.Popen(["valgrind", "--tool=callgrind", "--demangle=no", f"--callgrind-out-file={out}",
                                  str(PROGRAM)], env=env, stdin=subprocess.DEVNULL,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        started = footprint.StartedLines(agent.stderr)
        if not footprint.wait_for(lambda: len(footprint.children(agent.pid)) == footprint.RELAYS, 120):
            sys.exit("the agent did not start its tunnel clients under valgrind")
        n = footprint.config_fetches(sim)
        if not footprint.wait_for(lambda: footprint.config_fetches(sim) >= n + refreshes,
                                  (footprint.REFRESH + 10) * refreshes):
            sys.exit("the agent did not refresh under valgrind")
        footprint.restart_overhead_ms(agent.pid, started)  # a client ends, the group starts again
        n = footprint.config_fetches(sim)
        footprint.wait_for(lambda: footprint.config_fetches(sim) > n, footprint.REFRESH + 30)
    finally:
        if agent and agent.poll() is None:
            agent.terminate()
            agent.wait(timeout=60)
        sim.stop()
    names, ran = {}, []
    for line in out.read_text().splitlines():
        m = re.match(r"^(c?fn)=\((\d+)\)(?: (.*))?$", line)
        if not m:
            continue
        if m.group(3):
            names[m.group(2)] = m.group(3)
        if m.group(1) == "fn":
            name = re.sub(r"'\d+$", "", names[m.group(2)])  # callgrind's mark of a second same name
            ran.append("__libc_start_main" if name == "(below main)" else name)
    return ran


def symbols(program):
    """Function symbols: address -> names, and (address, size, name) by address."""
    out = subprocess.run(["nm", "-n", "-S", "--defined-only", str(program)],
                         check=True, capture_output=True, text=True).stdout
    at, spans = {}, []
    for line in out.splitlines():
        p = line.split()
        if len(p) == 4 and p[2] in "tTwW":
            a = int(p[0], 16)
            at.setdefault(a, []).append(p[3])
            spans.append((a, int(p[1], 16), p[3]))
    return at, spans


def section_names(ran, at, spans):
    """Every name under which a function that ran may head its section."""
    by_name = {}
    for a, _, name in spans:
        by_name.setdefault(name, a)
    out = []
    for name in ran:
        if name.startswith("0x"):  # no symbol named it: the one that covers the address
            a = int(name, 16)
            cover = [n for s, size, n in spans if s <= a < s + size]
            if not cover:
                continue
            name = cover[0]
        if name in by_name:
            out += at[by_name[name]]
    # What a std::function does with its callable (call, copy in place or
    # onto the heap, destroy) depends on where the std::function is copied
    # and moved, which differs between the profile's run and others: once one
    # of them ran, all of that callable's are named.
    families = {m.group(1) for n in out if (m := FUNCTION_MEMBER.match(n))}
    out += [n for _, _, n in spans if (m := FUNCTION_MEMBER.match(n)) and m.group(1) in families]
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--refreshes", type=int, default=3)
    args = ap.parse_args()
    if not shutil.which("valgrind"):
        sys.exit("valgrind is needed (apt-get install valgrind)")
    if not PROGRAM.exists():
        sys.exit(f"{PROGRAM} is missing: run scripts/cross/build.sh x86_64-linux-musl first")
    at, spans = symbols(PROGRAM)
    work = pathlib.Path(tempfile.mkdtemp(prefix="tavrin-order."))
    try:
        ran = []
        for i, (tls, closes) in enumerate(RUNS):
            (work / str(i)).mkdir()
            ran += section_names(profile(tls, closes, args.refreshes, work / str(i)), at, spans)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    seen, ordered = set(), []
    for name in ran:
        if name not in seen and re.fullmatch(r"[A-Za-z0-9_.$]+", name):
            seen.add(name)
            ordered.append(name)
    lines = [
        "/* Made by scripts/cross/code_order.py: the functions a router program runs in",
        "   use, those of plain http first, then those https adds, then those of resumed",
        "   handshakes, ahead of the rest of the code (see the script). Names that no",
        "   longer exist match nothing. */",
        "SECTIONS {",
        "  .text.used : {",
        "    *(.text)",
        "    *(.text.startup .text.startup.*)",
    ]
    # A function the compiler took as rarely run (the C++ runtime's guards)
    # has its section under .text.unlikely.
    lines += [f"    *(.text.{name} .text.unlikely.{name})" for name in ordered]
    lines += ["  }", "} INSERT BEFORE .text;", ""]
    OUT.write_text("\n".join(lines))
    print(f"{OUT}: {len(ordered)} functions", file=sys.stderr)


if __name__ == "__main__":
    main()
