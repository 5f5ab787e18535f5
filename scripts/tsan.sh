#!/usr/bin/env bash
# Builds the unit tests and the agent with ThreadSanitizer (GCC) in
# build-tsan/, runs the concurrency tests, then runs the agent against the
# control-plane simulator and the stand-in tunnel client through a refresh,
# a configuration change, a client exit and a SIGTERM stop. Exits non-zero on
# any ThreadSanitizer report or failed step.
#
#   scripts/tsan.sh            TSAN_GTEST_FILTER=... picks other unit tests
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(build-essential cmake pkg-config libcurl4-openssl-dev libjson-c-dev libgtest-dev libgmock-dev
          libtsan2 python3)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "tsan.sh: installing ${missing[*]}"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get -o DPkg::Lock::Timeout=600 update
  DEBIAN_FRONTEND=noninteractive $sudo apt-get -o DPkg::Lock::Timeout=600 install -y --no-install-recommends \
    "${missing[@]}"
fi

echo "== ThreadSanitizer build (build-tsan/)"
started=$SECONDS
mkdir -p build-tsan
if ! { cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo \
         -DCMAKE_CXX_FLAGS="-fsanitize=thread -fno-omit-frame-pointer" \
         -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread" &&
       cmake --build build-tsan -j2 --target unit_tests tavrin-agent; } >build-tsan/build.log 2>&1; then
  tail -n 40 build-tsan/build.log >&2
  echo "tsan.sh: build failed (full log: build-tsan/build.log)" >&2
  exit 1
fi
echo "built in $((SECONDS - started))s"

# A report fails the run at once; without halt_on_error a process with
# reports still exits 66.
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 history_size=4"

echo "== concurrency unit tests under ThreadSanitizer"
started=$SECONDS
./build-tsan/unit_tests --gtest_brief=1 --gtest_filter="${TSAN_GTEST_FILTER:-GroupTest.*:*Cancel*.*:*Channel*.*}"
echo "unit tests in $((SECONDS - started))s"

echo "== run mode under ThreadSanitizer"
started=$SECONDS
/usr/bin/python3 - <<'PY'
"""The agent built with ThreadSanitizer, against the simulator and the
stand-in tunnel client: start, one refresh, a changed relay list, a client
that exits, SIGTERM. Fails on a ThreadSanitizer report or a step that does
not happen within its (generous) deadline."""
import json
import os
import pathlib
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

ROOT = pathlib.Path.cwd()
AGENT = ROOT / "build-tsan" / "tavrin-agent"
SIM = ROOT / "tools" / "controlplane_sim" / "sim.py"
FAKE_FRPC = ROOT / "tools" / "fake_frpc" / "fake_frpc"


class Lines:
    """Collects a pipe's lines on a thread; waits for patterns."""

    def __init__(self, stream):
        self.lines = []
        self.cv = threading.Condition()
        self.thread = threading.Thread(target=self._read, args=(stream,), daemon=True)
        self.thread.start()

    def _read(self, stream):
        for raw in iter(stream.readline, b""):
            with self.cv:
                self.lines.append(raw.decode("utf-8", "replace").rstrip("\n"))
                self.cv.notify_all()
        with self.cv:
            self.cv.notify_all()

    def wait_for(self, pattern, count=1, timeout=90):
        rx = re.compile(pattern)
        deadline = time.monotonic() + timeout
        with self.cv:
            while True:
                found = [l for l in self.lines if rx.search(l)]
                if len(found) >= count:
                    return found
                left = deadline - time.monotonic()
                if left <= 0 or not self.thread.is_alive():
                    raise AssertionError(f"no {count} line(s) matching {pattern!r} within {timeout}s")
                self.cv.wait(min(left, 0.5))


def relay(name, extra=""):
    toml = f'serverAddr = "{name}.example.net"\nserverPort = 7000\n{extra}'
    return {"relay_node": name, "server_addr": f"{name}.example.net:7000", "frpc_toml": toml}


def stop(proc):
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def main():
    tmp = pathlib.Path(tempfile.mkdtemp(prefix="tavrin-tsan-"))
    sim = subprocess.Popen(["/usr/bin/python3", str(SIM), "--host", "127.0.0.1", "--port", "0"],
                           stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=open(tmp / "sim.log", "wb"))
    agent = None
    err = None
    try:
        port = int(Lines(sim.stdout).wait_for(r"^LISTENING \d+", timeout=30)[0].split()[1])
        api = f"http://127.0.0.1:{port}"
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))

        def admin(path, obj=None):
            data = None if obj is None else json.dumps(obj).encode()
            req = urllib.request.Request(api + path, data=data, method="GET" if obj is None else "POST",
                                         headers={"Content-Type": "application/json"})
            with opener.open(req, timeout=15) as r:
                return json.loads(r.read() or b"null")

        def fetches():
            return sum(1 for q in admin("/_sim/requests") if q["path"] == "/v1/agent/config")

        admin("/_sim/relays", {"relays": [relay("relay-a"), relay("relay-b")]})
        (tmp / "etc").mkdir()
        (tmp / "etc" / "device.id").write_text("")
        env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LANG": "C.UTF-8", "TZ": "UTC",
            "DEVICE_TOKEN": "tok-tsan-secret", "CONTROL_API_URL": api,
            "DEVICE_ID_FILE": str(tmp / "etc" / "device.id"),
            "INSTALLATION_ID_FILE": str(tmp / "etc" / "install.id"),
            "FRPC_PATH": str(FAKE_FRPC), "FRPC_CONFIG_PATH": str(tmp / "var" / "frpc.toml"),
            "STATUS_PATH": str(tmp / "var" / "status.json"), "FAKE_FRPC_LOG": str(tmp / "frpc.log"),
            "CONFIG_REFRESH_SECONDS": "5", "TSAN_OPTIONS": os.environ["TSAN_OPTIONS"],
        }
        agent = subprocess.Popen([str(AGENT)], env=env, stdin=subprocess.DEVNULL,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        log = Lines(agent.stderr)

        log.wait_for(r" INFO device activated ")
        log.wait_for(r" INFO tunnel clients started relays=2$")
        print("started two clients", flush=True)
        seen = fetches()
        deadline = time.monotonic() + 60
        while fetches() < seen + 1:
            if time.monotonic() > deadline or agent.poll() is not None:
                raise AssertionError("no refresh within 60s")
            time.sleep(0.2)
        print("refreshed", flush=True)

        # A changed list restarts the group; a client that exits does too.
        admin("/_sim/relays", {"relays": [relay("relay-a"),
                                          relay("relay-b", "# fake_frpc: mode=exit1\n# fake_frpc: delay=1\n")]})
        log.wait_for(r" INFO relay or route configuration changed; restarting tunnel clients$")
        log.wait_for(r" WARN tunnel client exited relay=relay-b ")
        print("restarted on a change and on a client exit", flush=True)
        admin("/_sim/relays", {"relays": [relay("relay-a"), relay("relay-b"), relay("relay-c")]})
        log.wait_for(r" INFO tunnel clients started relays=3$", timeout=120)
        print("started three clients", flush=True)

        agent.send_signal(signal.SIGTERM)
        rc = agent.wait(timeout=60)
        log.thread.join(timeout=10)
        if rc != 0:
            raise AssertionError(f"agent exit status {rc}")
        print("stopped by SIGTERM, exit status 0", flush=True)
    except Exception as e:  # the report below says what happened
        err = e
    finally:
        if agent is not None:
            stop(agent)
        stop(sim)
    lines = log.lines if agent is not None else []
    report = any("ThreadSanitizer" in l for l in lines)
    if report or err:
        print("\n".join(lines), file=sys.stderr)
        print(f"run mode under ThreadSanitizer failed: {'a ThreadSanitizer report' if report else err}",
              file=sys.stderr)
        print(f"(files kept in {tmp})", file=sys.stderr)
        sys.exit(1)
    shutil.rmtree(tmp, ignore_errors=True)


main()
PY
echo "run mode in $((SECONDS - started))s"
echo "tsan.sh: no ThreadSanitizer report"
