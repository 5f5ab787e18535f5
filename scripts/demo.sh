#!/usr/bin/env bash
# Runs the agent against the local control-plane simulator, with the
# stand-in tunnel client in place of frpc. Installs and builds what it needs.
#
# What you see: the device activates, reports its address, fetches two
# relays and starts a tunnel client for each; about 10 s later the
# simulator's relay list changes and the agent restarts its clients.
# Stop it with Ctrl-C. DEMO_SECONDS=N stops it by itself after N seconds.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
# shellcheck source=scripts/lib/common.sh
. scripts/lib/common.sh
tavrin_log_prefix=demo
bash scripts/bootstrap.sh
bash scripts/build.sh tavrin-agent >/dev/null

work=$(mktemp -d /tmp/tavrin-demo.XXXXXX)
echo "demo: state under $work"
printf 'demo-device-token\n' >"$work/device.token"
: >"$work/device.id"   # installers create it empty: a fresh device activates

set -m  # background jobs get their own process groups: Ctrl-C reaches only this script
/usr/bin/python3 tools/controlplane_sim/sim.py --host 127.0.0.1 --port 0 --verbose >"$work/sim.out" &
sim_pid=$!
agent_pid=""
cleanup() {
  if [ -n "$agent_pid" ] && kill -TERM "$agent_pid" 2>/dev/null; then
    wait "$agent_pid" 2>/dev/null || true
  fi
  kill -TERM "$sim_pid" 2>/dev/null || true
  wait "$sim_pid" 2>/dev/null || true
}
trap cleanup EXIT

port=""
for _ in $(seq 1 100); do
  port=$(sed -n 's/^LISTENING \([0-9]*\)$/\1/p' "$work/sim.out")
  [ -n "$port" ] && break
  sleep 0.1
done
[ -n "$port" ] || { tavrin_log "the simulator did not start"; exit 1; }
api="http://127.0.0.1:$port"
echo "demo: control-plane simulator at $api"

env -i PATH="$PATH" HOME="${HOME:-/root}" TZ="${TZ:-UTC}" \
  CONTROL_API_URL="$api" \
  DEVICE_TOKEN_FILE="$work/device.token" \
  DEVICE_ID_FILE="$work/device.id" \
  INSTALLATION_ID_FILE="$work/install.id" \
  FRPC_PATH="$root/tools/fake_frpc/fake_frpc" \
  FRPC_CONFIG_PATH="$work/frpc/frpc.toml" \
  STATUS_PATH="$work/status.json" \
  CONFIG_REFRESH_SECONDS=5 \
  ./build/tavrin-agent &
agent_pid=$!
trap 'echo; echo "demo: stopping the agent"; kill -INT "$agent_pid" 2>/dev/null || true' INT

# Change the relay list once, so that the next refresh restarts the clients.
(
  sleep 10
  /usr/bin/python3 - "$api" <<'PY'
import json, sys, urllib.request
relays = [
    {"relay_node": "relay-a", "server_addr": "relay-a.example.net:7000",
     "frpc_toml": 'serverAddr = "relay-a.example.net"\nserverPort = 7000\n# route changed\n'},
    {"relay_node": "relay-c", "server_addr": "relay-c.example.net:7000",
     "frpc_toml": 'serverAddr = "relay-c.example.net"\nserverPort = 7000\n'},
]
req = urllib.request.Request(sys.argv[1] + "/_sim/relays", method="POST",
                             data=json.dumps({"relays": relays}).encode(),
                             headers={"Content-Type": "application/json"})
urllib.request.urlopen(req).read()
print("demo: simulator relay list changed (relay-a edited, relay-b replaced by relay-c)", file=sys.stderr)
PY
) &
changer_pid=$!

if [ -n "${DEMO_SECONDS:-}" ]; then
  ( sleep "$DEMO_SECONDS"; kill -INT "$agent_pid" 2>/dev/null ) &
fi

set +e
wait "$agent_pid"
rc=$?
while kill -0 "$agent_pid" 2>/dev/null; do wait "$agent_pid"; rc=$?; done
set -e
agent_pid=""
kill "$changer_pid" 2>/dev/null || true
echo "demo: agent exited with status $rc"
echo "demo: status file: $(cat "$work/status.json" 2>/dev/null || echo none)"
