#!/usr/bin/python3
"""The agent's version, as src/base/version.h gives it to the program: the one reader
of that file for the scripts and tests. Run, it prints it."""
import pathlib
import re

VERSION_H = pathlib.Path(__file__).resolve().parents[2] / "src" / "base" / "version.h"


def agent_version():
    m = re.search(r'agentVersion = "(\d+\.\d+\.\d+)";', VERSION_H.read_text())
    if not m:
        raise SystemExit(f"no agentVersion \"X.Y.Z\" in {VERSION_H}")
    return m.group(1)


if __name__ == "__main__":
    print(agent_version())
