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
# shellcheck source=scripts/lib/common.sh
. scripts/lib/common.sh
tavrin_log_prefix=tsan.sh

tavrin_need_debs build-essential cmake pkg-config libcurl4-openssl-dev libssl-dev libjson-c-dev libgtest-dev \
  libgmock-dev libtsan2 python3

echo "== ThreadSanitizer build (build-tsan/)"
started=$SECONDS
mkdir -p build-tsan
if ! { cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo \
         -DCMAKE_CXX_FLAGS="-fsanitize=thread -fno-omit-frame-pointer" \
         -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread" &&
       cmake --build build-tsan -j"$(nproc)" --target unit_tests tavrin-agent; } >build-tsan/build.log 2>&1; then
  tail -n 40 build-tsan/build.log >&2
  tavrin_log "build failed (full log: build-tsan/build.log)"
  exit 1
fi
echo "built in $((SECONDS - started))s"

# A report fails the run at once; without halt_on_error a process with
# reports still exits 66.
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 history_size=4"

echo "== concurrency unit tests under ThreadSanitizer"
started=$SECONDS
./build-tsan/unit_tests --gtest_brief=1 --gtest_filter="${TSAN_GTEST_FILTER:-GroupTest.*:*Cancel*.*:*Channel*.*:*ConnectionWatch*}"
echo "unit tests in $((SECONDS - started))s"

echo "== run mode under ThreadSanitizer"
started=$SECONDS
/usr/bin/python3 - <<'PY'
"""The agent built with ThreadSanitizer, against the simulator and the
stand-in tunnel client: start, one refresh, a changed relay list, a client
that exits, SIGTERM. Fails on a ThreadSanitizer report or a step that does
not happen within its (generous) deadline."""
import os
import pathlib
import shutil
import signal
import sys
import tempfile
import time

ROOT = pathlib.Path.cwd()
os.environ["TAVRIN_BUILD_DIR"] = "build-tsan"
# The integration suite's simulator handle, agent runner and relay shape.
sys.path.insert(0, str(ROOT / "tests" / "integration"))
from conftest import AgentProcess  # noqa: E402
from sim_fixtures import Sim, relay  # noqa: E402

FAKE_FRPC = ROOT / "tools" / "fake_frpc" / "fake_frpc"


def main():
    tmp = pathlib.Path(tempfile.mkdtemp(prefix="tavrin-tsan-"))
    sim = Sim(ca_dir=tmp, workdir=tmp)
    agent = None
    err = None
    try:
        def fetches():
            return len(sim.requests("/v1/agent/config"))

        sim.set_relays([relay("relay-a"), relay("relay-b")])
        (tmp / "etc").mkdir()
        (tmp / "etc" / "device.id").write_text("")
        env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LANG": "C.UTF-8", "TZ": "UTC",
            "DEVICE_TOKEN": "tok-tsan-secret", "CONTROL_API_URL": sim.url,
            "DEVICE_ID_FILE": str(tmp / "etc" / "device.id"),
            "INSTALLATION_ID_FILE": str(tmp / "etc" / "install.id"),
            "FRPC_PATH": str(FAKE_FRPC), "FRPC_CONFIG_PATH": str(tmp / "var" / "frpc.toml"),
            "STATUS_PATH": str(tmp / "var" / "status.json"), "FAKE_FRPC_LOG": str(tmp / "frpc.log"),
            "CONFIG_REFRESH_SECONDS": "5", "TSAN_OPTIONS": os.environ["TSAN_OPTIONS"],
        }
        agent = AgentProcess([], env)

        agent.wait_for(r" INFO device activated ", timeout=90)
        agent.wait_for(r" INFO tunnel clients started relays=2$", timeout=90)
        print("started two clients", flush=True)
        seen = fetches()
        deadline = time.monotonic() + 60
        while fetches() < seen + 1:
            if time.monotonic() > deadline or agent.proc.poll() is not None:
                raise AssertionError("no refresh within 60s")
            time.sleep(0.2)
        print("refreshed", flush=True)

        # A changed list restarts the group; a client that exits does too.
        sim.set_relays([relay("relay-a"), relay("relay-b", "# fake_frpc: mode=exit1\n# fake_frpc: delay=1\n")])
        agent.wait_for(r" INFO relay or route configuration changed; restarting tunnel clients$", timeout=90)
        agent.wait_for(r" WARN tunnel client exited relay=relay-b ", timeout=90)
        print("restarted on a change and on a client exit", flush=True)
        sim.set_relays([relay("relay-a"), relay("relay-b"), relay("relay-c")])
        agent.wait_for(r" INFO tunnel clients started relays=3$", timeout=120)
        print("started three clients", flush=True)

        agent.signal(signal.SIGTERM)
        rc = agent.wait(timeout=60)
        if rc != 0:
            raise AssertionError(f"agent exit status {rc}")
        print("stopped by SIGTERM, exit status 0", flush=True)
    except Exception as e:  # the report below says what happened
        err = e
    finally:
        if agent is not None:
            agent.stop()
        sim.stop()
    lines = agent.lines if agent is not None else []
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
