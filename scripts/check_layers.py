#!/usr/bin/env python3
"""Fails when a source file includes a layer above its own, or when code
outside src/platform/ includes an operating-system header or tests the
system with #ifdef.

Layers, each allowed to use only those listed before it:
  base, platform, http, state, tunnel, controlplane, core (main.cpp: all)
"""
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent / "src"
ALLOWED = {
    "base": set(),
    "platform": {"base"},
    "http": {"base", "platform"},
    "state": {"base", "platform"},
    "tunnel": {"base", "platform", "http", "state"},
    "controlplane": {"base", "platform", "http", "state", "tunnel"},
    "core": {"base", "platform", "http", "state", "tunnel", "controlplane"},
}
OS_HEADER = re.compile(
    r"^(unistd|fcntl|signal|pthread|ifaddrs|dirent|poll|spawn|termios|syslog|wctype|locale"
    r"|windows|winsock2|ws2tcpip|iphlpapi|bcrypt|aclapi|sddl|io|process|direct)\.h$"
    r"|^(sys|net|netinet|arpa|linux)/")
SYSTEM_TEST = re.compile(r"^\s*#\s*(if|ifdef|ifndef|elif)\b.*\b(_WIN32|__linux__|__APPLE__|__unix__)\b")
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')


def main() -> int:
    problems = []
    for path in sorted(ROOT.rglob("*")):
        if path.suffix not in (".h", ".cpp"):
            continue
        rel = path.relative_to(ROOT)
        layer = rel.parts[0] if len(rel.parts) > 1 else None  # None: main.cpp
        for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
            where = f"src/{rel}:{number}"
            if layer != "platform" and SYSTEM_TEST.match(line):
                problems.append(f"{where}: system test outside src/platform/: {line.strip()}")
            m = INCLUDE.match(line)
            if not m:
                continue
            kind, target = m.groups()
            if kind == "<":
                if layer != "platform" and OS_HEADER.search(target):
                    problems.append(f"{where}: operating-system header <{target}> outside src/platform/")
                continue
            dep = target.split("/")[0]
            if dep not in ALLOWED or layer is None or dep == layer:
                continue
            if dep not in ALLOWED[layer]:
                problems.append(f"{where}: {layer}/ includes {target}, a layer above it")
    for p in problems:
        print(p)
    if problems:
        print(f"check_layers: {len(problems)} problem(s)")
        return 1
    print("check_layers: every include goes down the layers")
    return 0


if __name__ == "__main__":
    sys.exit(main())
