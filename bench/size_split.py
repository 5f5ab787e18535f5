#!/usr/bin/python3
"""Where a static agent's bytes go: the symbols of an unstripped program,
summed per library they came from (the agent's own layers, libcurl, mbedTLS,
nghttp2, zlib, json-c, libc++ and its ABI and unwinder, musl, compiler-rt),
split into code, read-only data and data; then the program's sections and the
largest symbols. Prints figures, asserts nothing.

The libraries are the archives of the program's link, the runtime archives
zig built for it among them (the link is run again to learn them).
A symbol is counted for the library that defines it; names defined in several
(static functions of the same name) go to the first. What no symbol covers
(unwind tables, alignment, the linker's own) shows as the sections' rest.

The libraries' own names of LTO bitcode are read with LLVM's nm where Debian's
llvm-16 is installed (apt-get install llvm-16); without it the local names of
bitcode members count as unattributed.

Usage: bench/size_split.py BUILD_DIR [--top N]
  BUILD_DIR  a cross build folder, e.g. build-mipsel-linux-musl
"""
import argparse
import collections
import pathlib
import re
import shlex
import shutil
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parents[1]
KINDS = {"t": "code", "w": "code", "r": "rodata", "v": "data", "d": "data", "b": "bss"}


def run(*cmd):
    return subprocess.run(cmd, check=True, capture_output=True, text=True).stdout


def label(archive):
    name = archive.name
    if name.startswith("libtavrin_"):
        return "agent (" + name[len("libtavrin_"):-2] + ")"
    return {"libmbedtls.a": "mbedTLS (ssl)", "libmbedx509.a": "mbedTLS (x509)",
            "libmbedcrypto.a": "mbedTLS (crypto)", "libc.a": "musl", "libz.a": "zlib"}.get(name, name[3:-2])


def archives(build):
    """Every archive of the program's link, the runtime's too: the link is run
    again, verbosely, into a scratch file, and the linker's line read."""
    link = shlex.split((build / "CMakeFiles/tavrin-agent.dir/link.txt").read_text())
    out = link.index("-o")
    link[out + 1] = str(build / "size-split.scratch")
    done = subprocess.run(link + ["-v"], cwd=build, capture_output=True, text=True)
    (build / "size-split.scratch").unlink(missing_ok=True)
    if done.returncode != 0:
        sys.exit(f"relinking {build} failed:\n{done.stderr[-2000:]}")
    seen, found = set(), []
    for word in (done.stderr + " " + " ".join(link)).split():
        if word.endswith(".a"):
            path = (build / word).resolve()
            if path.exists() and path not in seen:
                seen.add(path)
                found.append(path)
    return found


LLVM_NM = next((n for n in ("llvm-nm-16", "llvm-nm") if shutil.which(n)), None)


def defined(archive):
    """The names an archive defines. LLVM's nm (Debian's llvm-16, for Zig's clang
    16) reads the bitcode members of LTO archives, their local names too;
    without it, the archive's index (global names only) and binutils' nm for the
    native members."""
    names = set()
    listings = []
    if LLVM_NM:
        listings.append(subprocess.run([LLVM_NM, "--defined-only", "-P", str(archive)],
                                       capture_output=True, text=True).stdout)
    armap = subprocess.run(["nm", "--print-armap", str(archive)], capture_output=True, text=True).stdout
    for line in armap.splitlines():
        if " in " in line and not line.startswith(" "):
            names.add(line.split(" in ", 1)[0])
    listings.append(subprocess.run(["nm", "--defined-only", "-P", str(archive)],
                                   capture_output=True, text=True).stdout)
    for listing in listings:
        for line in listing.splitlines():
            parts = line.split()
            if len(parts) >= 2 and not parts[0].endswith(":"):
                names.add(parts[0])
    return names


def guess(name):
    """Owner of a name no archive lists (a local symbol of an LTO module)."""
    if name.startswith("_ZN6tavrin") or name.startswith("_ZNK6tavrin"):
        return "agent"
    if name.startswith(("_ZNSt3__1", "_ZNKSt3__1")):
        return "c++"
    return "unattributed"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build", type=pathlib.Path)
    ap.add_argument("--top", type=int, default=25)
    args = ap.parse_args()
    build = args.build if args.build.is_absolute() else ROOT / args.build
    program = build / "tavrin-agent"
    if not program.exists():
        sys.exit(f"{program} is not built")

    owner = {}
    for a in archives(build):
        for n in defined(a):
            owner.setdefault(n, label(a))

    totals = collections.defaultdict(lambda: collections.Counter())
    symbols = []
    seen = set()  # (address, size): an alias (vfscanf, __isoc99_vfscanf) counts once
    for line in run("nm", "-S", "-P", "-t", "d", str(program)).splitlines():
        parts = line.split()
        if len(parts) < 4:
            continue
        name, kind, size = parts[0], parts[1].lower(), int(parts[3])
        k = KINDS.get(kind)
        if not k or size == 0 or (parts[2], size) in seen:
            continue
        seen.add((parts[2], size))
        lib = owner.get(name) or ("agent (main)" if name == "main" else guess(name))
        totals[lib][k] += size
        symbols.append((size, k, lib, name))

    print(program)
    print(f"{'library':24} {'code':>9} {'rodata':>9} {'data':>8} {'bss':>8} {'total':>9}")
    grand = collections.Counter()
    for lib, c in sorted(totals.items(), key=lambda kv: -sum(kv[1][k] for k in ("code", "rodata", "data"))):
        t = c["code"] + c["rodata"] + c["data"]
        grand.update(c)
        print(f"{lib:24} {c['code']:>9,} {c['rodata']:>9,} {c['data']:>8,} {c['bss']:>8,} {t:>9,}")
    t = grand["code"] + grand["rodata"] + grand["data"]
    print(f"{'symbols, all':24} {grand['code']:>9,} {grand['rodata']:>9,} {grand['data']:>8,} {grand['bss']:>8,} {t:>9,}")

    print("\nsections (bytes):")
    for line in run("readelf", "-SW", str(program)).splitlines():
        m = re.match(r"\s*\[\s*\d+\]\s+(\S+)\s+\S+\s+\S+\s+\S+\s+([0-9a-f]+)\s", line)
        if m and m.group(1).startswith(".") and not m.group(1).startswith((".debug", ".sym", ".str", ".shstr", ".comment")):
            print(f"  {m.group(1):22} {int(m.group(2), 16):>9,}")

    print(f"\nlargest {args.top} symbols:")
    for size, k, lib, name in sorted(symbols, reverse=True)[: args.top]:
        print(f"  {size:>8,} {k:6} {lib:18} {name[:90]}")


if __name__ == "__main__":
    main()
