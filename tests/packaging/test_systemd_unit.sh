#!/usr/bin/env bash
# packaging/systemd/tavrin-agent.service: systemd's own check of the unit
# (where systemd-analyze exists), the settings the agent's stop and state
# handling depend on, and its ExecStartPre run against a temporary directory.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
unit=$root/packaging/systemd/tavrin-agent.service
env_example=$root/packaging/systemd/agent.env.example

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# shellcheck source=tests/packaging/checks.sh
source "$here/checks.sh"

# All values of KEY in the unit, one a line (the unit sets each key in one
# section only).
values() { sed -n "s/^$1=//p" "$unit"; }

# A systemd time span ("15", "15s", "1min 30s") in whole seconds; empty for
# anything else (hours, milliseconds), which the check then reports.
seconds() {
  local rest=$1 total=0 n unit
  rest=${rest// /}
  while [ -n "$rest" ]; do
    [[ $rest =~ ^([0-9]+)(min|m|sec|s)?([0-9].*)?$ ]] || return 0
    n=${BASH_REMATCH[1]} unit=${BASH_REMATCH[2]} rest=${BASH_REMATCH[3]}
    case "$unit" in
    m | min) total=$((total + n * 60)) ;;
    *) total=$((total + n)) ;;
    esac
  done
  echo "$total"
}

context="settings"
# key | expected value: stop, restart, state and sandbox settings.
settings=(
  "Type|exec"
  "KillMode|mixed"
  "Restart|on-failure"
  "EnvironmentFile|-/etc/tavrin/agent.env"
  "ConfigurationDirectory|tavrin"
  "ConfigurationDirectoryMode|0700"
  "StateDirectory|tavrin"
  "StateDirectoryMode|0700"
  "NoNewPrivileges|yes"
  "ProtectSystem|strict"
  "ReadWritePaths|/etc/tavrin /var/lib/tavrin"
  "PrivateTmp|yes"
  "ProtectHome|yes"
  "ExecStart|/usr/sbin/tavrin-agent -device-id-file /etc/tavrin/device.id"
)
for row in "${settings[@]}"; do
  key=${row%%|*} want=${row#*|}
  got=$(values "$key" | paste -sd' ')
  if [ "$got" = "$want" ]; then pass; else fail "$key: expected [$want], got [$got]"; fi
done

# The agent gives its children 5 s after SIGINT; systemd must not SIGKILL sooner.
stop=$(seconds "$(values TimeoutStopSec)")
if [ -n "$stop" ] && [ "$stop" -ge 10 ]; then pass; else fail "TimeoutStopSec is [$(values TimeoutStopSec)], needs at least 10 s"; fi
# A passing fault must not stop the restarts for good: no start limit (0 turns
# it off), and about 30 s between attempts, so a settings error costs one log
# line per 30 s.
window=$(seconds "$(values StartLimitIntervalSec)")
if [ "$window" = 0 ]; then pass; else fail "StartLimitIntervalSec is [$(values StartLimitIntervalSec)], needs 0 (no start limit)"; fi
restart=$(seconds "$(values RestartSec)")
if [ -n "$restart" ] && [ "$restart" -ge 20 ] && [ "$restart" -le 60 ]; then
  pass
else
  fail "RestartSec is [$(values RestartSec)], needs a pause of about 30 s"
fi

if values Environment | grep -qx 'DEVICE_TOKEN_FILE=/etc/tavrin/device.token'; then
  pass
else
  fail "no Environment=DEVICE_TOKEN_FILE=/etc/tavrin/device.token"
fi
# The token goes by file only: never in the unit or the example settings.
if grep -Eq '^[^#]*DEVICE_TOKEN=' "$unit" "$env_example"; then fail "DEVICE_TOKEN is set inline"; else pass; fi

context="agent.env.example"
# Every variable the example names is one the agent (or libcurl's TLS setup
# in it) reads.
while read -r var; do
  if grep -rqF "\"$var\"" "$root/src"; then pass; else fail "$var is not read anywhere in src/"; fi
done < <(sed -n 's/^#\{0,1\}\([A-Z_][A-Z0-9_]*\)=.*/\1/p' "$env_example")

context="ExecStartPre"
# Run the device-id step with /etc/tavrin moved into a temporary directory:
# a missing file appears empty and private, an existing one is left alone.
pre=$(values ExecStartPre)
script=$(printf '%s' "$pre" | sed -n "s|^[-+!@:]*/bin/sh -c '\(.*\)'\$|\1|p")
if [ -z "$script" ]; then
  fail "ExecStartPre is not of the form /bin/sh -c '...': [$pre]"
else
  etc=$work/etc/tavrin
  script=${script//\/etc\/tavrin/$etc}
  # systemd has already made the directory (ConfigurationDirectory).
  mkdir -p "$etc"
  (umask 022 && sh -c "$script")
  if [ -e "$etc/device.id" ]; then
    mode=$(stat -c %a "$etc/device.id") size=$(stat -c %s "$etc/device.id")
    if [ "$mode" = 600 ] && [ "$size" = 0 ]; then pass; else fail "new device.id has mode $mode, size $size; expected 600, 0"; fi
  else
    fail "ExecStartPre did not create device.id"
  fi
  printf 'assigned-id\n' >"$etc/device.id"
  chmod 0640 "$etc/device.id"
  (umask 022 && sh -c "$script")
  got="$(cat "$etc/device.id") $(stat -c %a "$etc/device.id")"
  if [ "$got" = "assigned-id 640" ]; then pass; else fail "existing device.id changed: [$got]"; fi
fi

context="systemd-analyze"
if command -v systemd-analyze >/dev/null; then
  # verify insists that the programs exist: stand /bin/true in for the agent.
  sed "s|/usr/sbin/tavrin-agent|$(command -v true)|" "$unit" >"$work/tavrin-agent.service"
  if out=$(systemd-analyze verify "$work/tavrin-agent.service" 2>&1); then
    if grep -q tavrin-agent <<<"$out"; then fail "verify complained: $out"; else pass; fi
  else
    fail "verify failed: $out"
  fi
  # The exposure score is printed for the record, not judged.
  if score=$(systemd-analyze security --offline=yes "$work/tavrin-agent.service" 2>/dev/null | tail -n 1); then
    echo "systemd-analyze security: $score"
  fi
else
  echo "SKIP: systemd-analyze is not installed; the unit was only read, not verified by systemd"
fi

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
