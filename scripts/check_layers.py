#!/usr/bin/env python3
"""Fails when a source file includes a layer it may not use, when a folder of
src/ is no layer, or when code outside src/platform/ includes an
operating-system header or tests the system with #ifdef.

The layers and what each may use are those of cmake/layers.txt: the layers a
line names and, through them, every layer those use (src/main.cpp: all).
"""
import pathlib
import re
import sys

CHECKOUT = pathlib.Path(__file__).resolve().parent.parent
ROOT = CHECKOUT / "src"
LAYERS_FILE = CHECKOUT / "cmake" / "layers.txt"


def read_layers(path: pathlib.Path) -> dict[str, set[str]]:
    """Each layer of the file, lowest first, with every layer it may use."""
    allowed: dict[str, set[str]] = {}
    for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
        words = line.split()
        if not words or words[0].startswith("#"):
            continue
        layer, deps = words[0], words[1:]
        uses: set[str] = set()
        for dep in deps:
            if dep not in allowed:
                sys.exit(f"{path.name}:{number}: {layer} uses {dep}, which is not a layer listed before it")
            uses |= {dep} | allowed[dep]
        allowed[layer] = uses
    return allowed


ALLOWED = read_layers(LAYERS_FILE)
# The architecture notes explain each layer in a table of their own, in the
# file's order.
LAYER_TABLE = CHECKOUT / "docs" / "ARCHITECTURE.md"
TABLE_START, TABLE_END = "<!-- layers:", "<!-- end of layers -->"


def documented_layers(path: pathlib.Path) -> list[str]:
    """The layers of the table between the markers, in its order."""
    text = path.read_text(encoding="utf-8") if path.is_file() else ""
    if TABLE_START not in text:
        return []
    table = text.split(TABLE_START, 1)[1].split(TABLE_END, 1)[0]
    return re.findall(r"^\| `src/([a-z]+)/` \|", table, re.M)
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
        if layer is not None and layer not in ALLOWED:
            problems.append(f"src/{rel}: src/{layer}/ is no layer of cmake/layers.txt")
            continue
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
                problems.append(f"{where}: {layer}/ includes {target}, a layer it may not use")
    if documented_layers(LAYER_TABLE) != list(ALLOWED):
        problems.append(f"docs/ARCHITECTURE.md: the layer table lists {documented_layers(LAYER_TABLE)}, "
                        f"cmake/layers.txt {list(ALLOWED)}")
    for p in problems:
        print(p)
    if problems:
        print(f"check_layers: {len(problems)} problem(s)")
        return 1
    print("check_layers: every include goes down the layers")
    return 0


if __name__ == "__main__":
    sys.exit(main())
