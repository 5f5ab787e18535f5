#!/usr/bin/env bash
# The OpenWrt init script under OpenWrt's own procd, ubusd, uci, logd and
# jsonfilter (built by scripts/openwrt_stack.sh, brought up by openwrt.sh in
# a private mount namespace), with the x86_64 agent talking to the
# control-plane simulator over loopback and the stand-in tunnel client
# installed as /usr/bin/frpc. Shows: refused starts (no token, no frpc, an
# frpc without TOML) say why on the terminal and in logread and start
# nothing; enable and start; activation and clients; logread; respawn after
# a crash; reloads (unchanged, UCI change, token file change); stop within
# term_timeout, also with a client that ignores the interrupt.
#
#   test_procd.sh                     the package's files installed by hand;
#                                     the agent: $TAVRIN_AGENT, else the static
#                                     build-x86_64-linux-musl/dist one, else
#                                     build/tavrin-agent
#   test_procd.sh opkg|apk PKG NEWER  the x86_64 package PKG installed by the
#                                     real opkg or apk, whose maintainer scripts
#                                     enable it and try to start it (no token
#                                     yet); after the checks above, NEWER
#                                     (a later release) is installed over it
#                                     while it runs, then it is removed
# Needs root (or sudo) for the namespace.
set -uo pipefail

mode=${1:-files}
case "$mode" in
  files) [ $# -le 1 ] ;;
  opkg|apk) [ $# -eq 3 ] && [ -f "$2" ] && [ -f "$3" ] ;;
  *) false ;;
esac || { echo "usage: test_procd.sh [opkg|apk PACKAGE NEWER_PACKAGE]" >&2; exit 2; }

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../../.." && pwd)
# shellcheck source=tests/packaging/procd/openwrt.sh
source "$here/openwrt.sh"

if [ "${OWRT_IN_NAMESPACE:-}" != 1 ]; then
  # shellcheck source=scripts/cross/common.sh
  source "$root/scripts/cross/common.sh"
  tavrin_log() { echo "procd test: $*" >&2; }
  tavrin_need_packages busybox python3
  OWRT_STACK=$(bash "$root/scripts/openwrt_stack.sh") || exit 1
  if [ "$mode" = files ]; then
    if [ -z "${TAVRIN_AGENT:-}" ]; then
      for TAVRIN_AGENT in "$root/build-x86_64-linux-musl/dist/tavrin-agent" "$root/build/tavrin-agent"; do
        [ -x "$TAVRIN_AGENT" ] && break
      done
    fi
    if [ ! -x "$TAVRIN_AGENT" ]; then
      echo "FAIL: no agent built (scripts/cross/build.sh x86_64-linux-musl or scripts/build.sh tavrin-agent)"
      exit 1
    fi
  else
    # opkg and apk, laid over /usr in the namespace as the router has them.
    OWRT_TOOLS=$(bash "$root/scripts/packaging/openwrt_tools.sh") || exit 1
    TAVRIN_AGENT="the package's"
    export OWRT_TOOLS
  fi
  export OWRT_STACK TAVRIN_AGENT
  owrt_enter_namespace "$@"
fi

started=$SECONDS
# shellcheck source=tests/packaging/checks.sh
source "$here/../checks.sh"
expect() { # what, command...
  local what=$1
  shift
  if "$@"; then pass; else fail "$what"; fi
}
die() {
  fail "$*"
  exit 1
}

work=/tmp/tavrin-test # in the namespace's own /tmp
frpc_log=$work/frpc.jsonl
sim_pid=""
cleanup() {
  if [ "$failed" -gt 0 ]; then
    echo "--- logread (tail)"
    logread 2>/dev/null | tail -n 30
    echo "--- procd"
    tail -n 20 "$OWRT_STATE/procd.out" 2>/dev/null
    echo "--- frpc records (tail)"
    tail -n 10 "$frpc_log" 2>/dev/null | cut -c1-200
  fi
  owrt_down
  if [ -n "$sim_pid" ]; then
    kill -TERM "$sim_pid" 2>/dev/null
    wait "$sim_pid" 2>/dev/null
  fi
  echo "agent: $TAVRIN_AGENT"
  echo "$passed passed, $failed failed ($((SECONDS - started)) s)"
}
trap cleanup EXIT

sources=${TAVRIN_OPENWRT_SOURCES:-$root/../shared/third_party/openwrt}
owrt_up "$OWRT_STACK" "$sources/base-files" ${OWRT_TOOLS:+"$OWRT_TOOLS"} ||
  die "the OpenWrt stack did not come up"
mkdir -p "$work"
: >"$frpc_log"

/usr/bin/python3 "$root/tools/controlplane_sim/sim.py" --host 127.0.0.1 --port 0 >"$work/sim.out" 2>&1 &
sim_pid=$!
owrt_wait 30 grep -q '^LISTENING [0-9]' "$work/sim.out" || die "the simulator did not start: $(cat "$work/sim.out")"
sim_url=http://127.0.0.1:$(sed -n 's/^LISTENING \([0-9]*\)$/\1/p' "$work/sim.out")

# The stand-in tunnel client where the frpc package puts frpc, printing
# VERSION for `frpc -v`.
install_frpc() { # version
  cat >/usr/bin/frpc <<EOF
#!/bin/sh
export FAKE_FRPC_LOG=$frpc_log FAKE_FRPC_VERSION=$1
exec $root/tools/fake_frpc/fake_frpc "\$@"
EOF
  chmod 0755 /usr/bin/frpc
}

# /etc/init.d/tavrin ACTION as an OpenWrt shell runs it; output in $work/out
# and $work/err, exit status in $rc.
rc=0
initd() {
  rc=0
  env -i PATH="$OWRT_PATH" /etc/init.d/tavrin "$@" >"$work/out" 2>"$work/err" || rc=$?
}
service_json() { ubus call service list '{"name":"tavrin"}'; }
instance() { service_json | jsonfilter -e "@.tavrin.instances.instance1.$1"; }
running_pid() { [ "$(instance running)" = true ] && instance pid; }
# The agent pid procd runs, once it differs from $1.
new_pid=""
pid_other_than() {
  new_pid=$(running_pid) && [ -n "$new_pid" ] && [ "$new_pid" != "$1" ]
}
gone() { ! kill -0 "$1" 2>/dev/null; }
ppid_of() { sed -n 's/^PPid:[[:space:]]*//p' "/proc/$1/status" 2>/dev/null; }
# Client pids the agent $1 started (fake_frpc's start records, children still running).
clients_of() {
  local p
  while read -r p; do
    [ "$(ppid_of "$p")" = "$1" ] && echo "$p"
  done < <(sed -n 's/^{"event": "start", "pid": \([0-9]*\),.*/\1/p' "$frpc_log")
}
has_clients() { # agent pid, count
  [ "$(clients_of "$1" | wc -l)" -eq "$2" ]
}
frpc_record() { # pid, fields after the pid, as fake_frpc writes them
  grep -qF "\"pid\": $1, $2" "$frpc_log"
}
logread_has() { logread | grep -qF -- "$1"; }
logread_matches() { logread | grep -qE -- "$1"; }
procd_said() { { cat "$OWRT_STATE/procd.out"; logread; } | grep -cF -- "$1"; }
# Clean exits of the agent procd saw (its wait status 0).
clean_exits() { procd_said "Instance tavrin::instance1 exit with error code 0 after"; }
clean_exits_above() { [ "$(clean_exits)" -gt "$1" ]; }
no_instance() { [ -z "$(service_json | jsonfilter -e '@.tavrin.instances.*')" ]; }

expect_refused() { # what, expected line after "tavrin: "
  context="refused: $1"
  initd start
  expect_eq "exit status" 1 "$rc"
  expect_eq "stdout" "" "$(cat "$work/out")"
  expect_eq "terminal" "tavrin: $2" "$(cat "$work/err")"
  expect "logread has [daemon.err tavrin: $2]" owrt_wait 5 logread_has "daemon.err tavrin: $2"
  expect "no instance" no_instance
}

# The package manager's command line (opkg or apk), run as an OpenWrt shell
# runs it; output in $work/out, exit status in $rc.
manager() {
  rc=0
  if [ "$mode" = opkg ]; then
    env -i PATH="$OWRT_PATH" opkg "$@" >"$work/out" 2>&1 || rc=$?
  else
    env -i PATH="$OWRT_PATH" apk --allow-untrusted --no-network "$@" >"$work/out" 2>&1 || rc=$?
  fi
}
manager_output_has() { grep -qF -- "$1" "$work/out"; }
installed_version() {
  if [ "$mode" = opkg ]; then
    opkg list-installed tavrin-agent | sed -n 's/^tavrin-agent - //p'
  else
    apk_version ""
  fi
}

install_frpc 0.61.0
token=tok-$RANDOM-secret-$RANDOM
no_token="device token file /etc/tavrin/device.token is missing or empty (put the token there, mode 0600); not starting"
if [ "$mode" = files ]; then
  # The package's files where it installs them, the agent as the router's.
  pkg=$root/packaging/openwrt/tavrin-agent/files
  install -m 0755 "$TAVRIN_AGENT" /usr/sbin/tavrin-agent
  install -m 0755 "$pkg/tavrin.init" /etc/init.d/tavrin
  install -m 0600 "$pkg/tavrin.config" /etc/config/tavrin
else
  # The router's package database (libc and ca-bundle already there), then
  # the package, whose post-install script enables the service and starts
  # it: without a token that start says why and starts nothing, and the
  # install still succeeds.
  context="$mode install without a token"
  opkg_bin=opkg apk_bin=apk
  # shellcheck source=tests/packaging/managers.sh
  source "$here/../managers.sh"
  if [ "$mode" = opkg ]; then
    opkg_root "" x86_64
    manager install "$2"
  else
    apk_root "" x86_64 || die "apk cannot set up its database"
    manager add "$2"
  fi
  expect_eq "exit status" 0 "$rc"
  expect "the refusal on the terminal" manager_output_has "tavrin: $no_token"
  expect "logread has [daemon.err tavrin: $no_token]" owrt_wait 5 logread_has "daemon.err tavrin: $no_token"
  expect "no instance" no_instance
  expect "the program installed" test -x /usr/sbin/tavrin-agent
  first_version=$(installed_version)
  [ -n "$first_version" ] || die "$mode lists no tavrin-agent after the install: $(cat "$work/out")"
fi
uci set tavrin.main.control_api_url="$sim_url"
uci set tavrin.main.refresh_seconds=5
uci commit tavrin
# What boot does: remember the configuration that later changes compare with.
reload_config 2>/dev/null

expect_refused "no token" "$no_token"
mkdir -p /etc/tavrin
printf '%s\n' "$token" >/etc/tavrin/device.token
chmod 0600 /etc/tavrin/device.token
rm /usr/bin/frpc
expect_refused "no frpc" \
  "tunnel client 'frpc' not found on PATH ($OWRT_PATH); frpc 0.52.0 or newer is needed (install it, or set frpc_path in /etc/config/tavrin); not starting"
install_frpc 0.51.3
expect_refused "frpc without TOML" \
  "tunnel client /usr/bin/frpc is frpc 0.51.3, which reads no TOML; frpc 0.52.0 or newer is needed; not starting"
install_frpc 0.61.0

context="enable"
if [ "$mode" = files ]; then
  initd enable
  expect_eq "exit status" 0 "$rc"
fi
expect_eq "start link" ../init.d/tavrin "$(readlink /etc/rc.d/S99tavrin)"
expect_eq "stop link" ../init.d/tavrin "$(readlink /etc/rc.d/K10tavrin)"

context="start"
initd start
expect_eq "exit status" 0 "$rc"
expect_eq "printed" "" "$(cat "$work/out" "$work/err")"
owrt_wait 10 pid_other_than 0 || die "no running instance: $(service_json)"
pid=$new_pid
mapfile -t command < <(instance 'command[*]')
expect_eq "command" "/usr/sbin/tavrin-agent -device-token-file /etc/tavrin/device.token \
-device-id-file /etc/tavrin/device.id -installation-id-file /etc/tavrin/install.id \
-config-path /var/lib/tavrin/frpc.toml -status-path /var/lib/tavrin/status.json \
-diagnostic-path /var/lib/tavrin/diagnostic.json -control-api-url $sim_url" "${command[*]}"
expect_eq "environment" '{ "CONFIG_REFRESH_SECONDS": "5" }' "$(instance env)"
expect_eq "respawn" '{ "threshold": 3600, "timeout": 5, "retry": 5 }' "$(instance respawn)"
expect_eq "term_timeout" 15 "$(instance term_timeout)"
if service_json | grep -qF "$token" || tr '\0' '\n' <"/proc/$pid/cmdline" | grep -qF "$token" ||
  tr '\0' '\n' <"/proc/$pid/environ" | grep -qF "$token"; then
  fail "the token is on the command line or in the environment"
else
  pass
fi
expect_eq "the process's refresh setting" CONFIG_REFRESH_SECONDS=5 \
  "$(tr '\0' '\n' <"/proc/$pid/environ" | grep '^CONFIG_REFRESH_SECONDS=')"
initd status
expect_eq "status" running "$(cat "$work/out")"

context="activation"
expect "two clients of the agent (the simulator's two relays)" owrt_wait 30 has_clients "$pid" 2
id=$(cat /etc/tavrin/device.id)
if [[ $id =~ ^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$ ]]; then pass; else fail "device.id holds [$id]"; fi
expect "status file" owrt_wait 10 test -s /var/lib/tavrin/status.json
expect "logread has the agent's activation" \
  owrt_wait 5 logread_matches "daemon\.err tavrin-agent\[$pid\]: .* INFO device activated device_id=$id\$"

context="crash"
old_clients=$(clients_of "$pid")
kill -SEGV "$pid"
expect "respawned (respawn timeout 5 s)" owrt_wait 15 pid_other_than "$pid"
expect "the respawned agent runs two clients" owrt_wait 15 has_clients "$new_pid" 2
for c in $old_clients; do
  expect "client $c of the crashed agent ended" owrt_wait 5 gone "$c"
done
pid=$new_pid

context="unchanged reload"
records=$(wc -l <"$frpc_log")
initd reload
expect_eq "exit status" 0 "$rc"
expect_eq "pid" "$pid" "$(running_pid)"
reload_config
# procd runs a triggered reload 1 s after the event; a restart would show
# within the next second.
changed() { gone "$pid" || [ "$(wc -l <"$frpc_log")" != "$records" ]; }
if owrt_wait 3 changed; then fail "the agent or its clients were restarted"; else pass; fi

context="uci set + commit + reload_config"
exits=$(clean_exits)
uci set tavrin.main.refresh_seconds=7
uci commit tavrin
reload_config 2>/dev/null # md5sum names the changed file on stderr
expect "restarted" owrt_wait 15 pid_other_than "$pid"
expect_eq "environment" '{ "CONFIG_REFRESH_SECONDS": "7" }' "$(instance env)"
expect_eq "the process's refresh setting" CONFIG_REFRESH_SECONDS=7 \
  "$(tr '\0' '\n' <"/proc/$new_pid/environ" | grep '^CONFIG_REFRESH_SECONDS=')"
expect "the old agent ended by itself" owrt_wait 5 clean_exits_above "$exits"
pid=$new_pid

context="token file changed"
printf '%s\n' "$token-2" >/etc/tavrin/device.token
initd reload
expect_eq "exit status" 0 "$rc"
expect "restarted" owrt_wait 15 pid_other_than "$pid"
pid=$new_pid
expect "two clients" owrt_wait 30 has_clients "$pid" 2

# Stops the agent and checks what the stop did; $2 clients ignore the interrupt.
stop_agent() { # what, clients ignoring SIGINT
  local clients exits t0 took c ignoring=0
  context="stop: $1"
  clients=$(clients_of "$pid")
  expect_eq "clients before the stop" 2 "$(wc -w <<<"$clients")"
  exits=$(clean_exits)
  t0=$EPOCHREALTIME
  initd stop
  expect_eq "exit status" 0 "$rc"
  expect "the agent ended within 20 s" owrt_wait 20 gone "$pid"
  took=$(awk -v a="$t0" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.1f", b - a }')
  expect "stopped within term_timeout (took $took s)" awk -v t="$took" 'BEGIN { exit !(t < 15) }'
  expect "exit status 0 to procd" owrt_wait 5 clean_exits_above "$exits"
  expect_eq "times procd killed the agent after term_timeout" 0 "$(procd_said "not stopped on SIGTERM")"
  for c in $clients; do
    expect "client $c ended" owrt_wait 5 gone "$c"
    if frpc_record "$c" '"signal": "SIGINT", "action": "ignored"'; then
      ignoring=$((ignoring + 1))
    else
      expect "client $c stopped on SIGINT" frpc_record "$c" '"signal": "SIGINT"}'
    fi
  done
  expect_eq "clients that ignored SIGINT" "$2" "$ignoring"
  expect "no instance" no_instance
}
stop_agent "clients that end on the interrupt" 0

# The simulator's two relays; with "ignore-int", relay-b's client ignores
# SIGINT (the agent kills it after its 5 s grace).
sim_relays() { # "" or ignore-int
  local b_mode=${1:+"# fake_frpc: mode=$1\\n"}
  /usr/bin/python3 -c 'import sys, urllib.request
urllib.request.urlopen(urllib.request.Request(sys.argv[1], sys.stdin.buffer.read(), method="POST"))' \
    "$sim_url/_sim/relays" <<EOF || die "cannot set the simulator's relays"
{"relays": [
 {"relay_node": "relay-a", "server_addr": "relay-a.example.net:7000",
  "frpc_toml": "serverAddr = \"relay-a.example.net\"\\nserverPort = 7000\\n"},
 {"relay_node": "relay-b", "server_addr": "relay-b.example.net:7000",
  "frpc_toml": "${b_mode}serverAddr = \"relay-b.example.net\"\\nserverPort = 7000\\n"}]}
EOF
}
devices() { /usr/bin/python3 -c 'import json, sys, urllib.request
print(len(json.load(urllib.request.urlopen(sys.argv[1]))))' "$sim_url/_sim/devices"; }
sim_relays ignore-int
context="start again"
initd start
expect_eq "exit status" 0 "$rc"
owrt_wait 10 pid_other_than "$pid" || die "no running instance: $(service_json)"
pid=$new_pid
expect "two clients" owrt_wait 30 has_clients "$pid" 2
stop_agent "one client ignores the interrupt" 1

if [ "$mode" != files ]; then
  # A later release over the running agent: it keeps the identity and the
  # edited settings, and the new program takes over without a new enrolment.
  context="$mode upgrade while running"
  sim_relays ""
  initd start
  owrt_wait 10 pid_other_than "$pid" || die "no running instance: $(service_json)"
  pid=$new_pid
  expect "two clients" owrt_wait 30 has_clients "$pid" 2
  clients=$(clients_of "$pid")
  cp -p /etc/tavrin/device.id /etc/tavrin/device.token /etc/config/tavrin "$work/"
  exits=$(clean_exits)
  if [ "$mode" = opkg ]; then manager install "$3"; else manager add "$3"; fi
  expect_eq "exit status" 0 "$rc"
  expect "a later version installed (was $first_version)" \
    test "$(installed_version)" != "$first_version" -a -n "$(installed_version)"
  expect "the agent restarted" owrt_wait 20 pid_other_than "$pid"
  expect "the old agent ended by itself" owrt_wait 5 clean_exits_above "$exits"
  for c in $clients; do
    expect "client $c of the old agent ended" owrt_wait 5 gone "$c"
  done
  pid=$new_pid
  expect "the new agent runs two clients" owrt_wait 30 has_clients "$pid" 2
  for f in tavrin/device.id tavrin/device.token config/tavrin; do
    expect "/etc/$f kept" cmp -s "/etc/$f" "$work/${f#*/}"
  done
  # An agent still running the replaced program would show it "(deleted)".
  expect_eq "the new agent's program" /usr/sbin/tavrin-agent "$(readlink "/proc/$pid/exe")"
  expect_eq "the new agent's settings" '{ "CONFIG_REFRESH_SECONDS": "7" }' "$(instance env)"
  expect_eq "devices enrolled" 1 "$(devices)"

  # Removal stops the agent the way `stop` does, and keeps the identity.
  context="$mode remove while running"
  clients=$(clients_of "$pid")
  exits=$(clean_exits)
  if [ "$mode" = opkg ]; then manager remove tavrin-agent; else manager del tavrin-agent; fi
  expect_eq "exit status" 0 "$rc"
  expect "the agent ended" owrt_wait 20 gone "$pid"
  expect "exit status 0 to procd" owrt_wait 5 clean_exits_above "$exits"
  for c in $clients; do
    expect "client $c ended" owrt_wait 5 gone "$c"
  done
  expect "no instance" no_instance
  expect_eq "installed version" "" "$(installed_version)"
  for f in /usr/sbin/tavrin-agent /etc/init.d/tavrin /etc/rc.d/S99tavrin /etc/rc.d/K10tavrin; do
    expect "$f removed" test ! -e "$f" -a ! -L "$f"
  done
  for f in tavrin/device.id tavrin/device.token; do
    expect "/etc/$f kept" cmp -s "/etc/$f" "$work/${f#*/}"
  done
fi

[ "$failed" -eq 0 ]
