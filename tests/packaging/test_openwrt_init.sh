#!/usr/bin/env bash
# The OpenWrt init script run off the router (tests/packaging/openwrt_harness.sh
# stands in for procd and UCI): for a table of /etc/config/tavrin contents,
# the command line, environment and procd parameters it hands to procd, and
# the files it prepares under a temporary root. Every case runs under each
# shell found: busybox sh (OpenWrt's shell) and dash. Then, where the agent
# is built (build/, or TAVRIN_BUILD_DIR), the real agent runs with such a
# command line against the control-plane simulator.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
pkg=$root/packaging/openwrt/tavrin-agent
init=$pkg/files/tavrin.init
shipped_config=$pkg/files/tavrin.config
harness=$here/openwrt_harness.sh

shells=()
if command -v busybox >/dev/null; then shells+=("busybox sh"); fi
if command -v dash >/dev/null; then shells+=("dash"); fi
if [ ${#shells[@]} -eq 0 ]; then
  echo "FAIL: neither busybox nor dash is installed; cannot run the init script"
  echo "0 passed, 1 failed"
  exit 1
fi

work=$(mktemp -d)
sim_pid=""
agent_pid=""
cleanup() {
  if [ -n "$agent_pid" ]; then kill -KILL "$agent_pid" 2>/dev/null || true; fi
  if [ -n "$sim_pid" ]; then kill -TERM "$sim_pid" 2>/dev/null || true; fi
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# shellcheck source=tests/packaging/checks.sh
source "$here/checks.sh"
expect_file_mode() { # path, octal mode
  if [ -e "$1" ]; then
    expect_eq "mode of ${1#"$case_root"}" "$2" "$(stat -c %a "$1")"
  else
    fail "${1#"$case_root"} does not exist"
  fi
}
# Compares a record (values one a line, joined with spaces; empty when never
# set). Builtins only: the test forks little.
expect_rec() { # what, record name, expected
  local lines=() IFS=' '
  if [ -e "$rec/$2" ]; then mapfile -t lines <"$rec/$2"; fi
  expect_eq "$1" "$3" "${lines[*]}"
}

# Every option the shipped config documents is one the script reads.
context="shipped config"
while read -r opt; do
  if grep -Eq "config_get(_bool)? [a-z_]+ main $opt( |\$)" "$init"; then
    pass
  else
    fail "option $opt is documented in tavrin.config but not read by tavrin.init"
  fi
done < <(sed -n 's/^[[:space:]]*#\{0,1\}option \([a-z_]*\) .*/\1/p' "$shipped_config")

# name | UCI options (key=value;...) | setup | expected arguments after the
# fixed ones, or "-" for no instance | expected environment | expected log
# text (the script also prints it, as "tavrin: ..."). @R@ is the case's
# temporary root, @F@ the stand-in frpc on the script's PATH. Setup: token (a
# token file at the configured place), notoken, emptytoken, existing (an
# activated device: /etc/tavrin 0755 with a device id in a 0640 file);
# ":VERSION" after it makes the stand-in frpc print that version. @W@/odd/ holds
# programs that misbehave on -v: hang (prints nothing, never ends; notes its
# pid beside itself) and flood (prints a line again and again).
cases=(
  "shipped config|@shipped|token|||"
  "control plane, frpc, voucher|control_api_url=https://cp.test/;frpc_path=@F@;oem_voucher_file=@R@/etc/tavrin/oem.voucher|token|-control-api-url https://cp.test/ -frpc-path @F@ -oem-voucher-file @R@/etc/tavrin/oem.voucher||"
  "proxy file and bypass list|proxy_url_file=@R@/etc/tavrin/proxy.url;no_proxy=localhost,.lan,10.0.0.0/8|token|-proxy-url-file @R@/etc/tavrin/proxy.url|NO_PROXY=localhost,.lan,10.0.0.0/8|"
  "inline proxy URL|proxy_url=socks5://u:p@10.0.0.1:1080|token||PROXY_URL=socks5://u:p@10.0.0.1:1080|"
  "proxy file wins over URL|proxy_url_file=@R@/proxy.url;proxy_url=http://10.0.0.1:3128|token|-proxy-url-file @R@/proxy.url||"
  "relay limit and refresh|enabled=yes;max_active_relays=2;refresh_seconds=1m30|token||CONFIG_REFRESH_SECONDS=1m30 MAX_ACTIVE_RELAYS=2|"
  "token file elsewhere|token_file=@R@/flash/token|token|||"
  "existing device id kept|control_api_url=https://cp.test|existing|-control-api-url https://cp.test||"
  "disabled|enabled=0|token|-||"
  "disabled by word|enabled=off|token|-||"
  "token file missing|enabled=1|notoken|-||daemon.err tavrin: device token file @R@/etc/tavrin/device.token is missing or empty (put the token there, mode 0600); not starting"
  "token file empty|token_file=@R@/flash/token|emptytoken|-||daemon.err tavrin: device token file @R@/flash/token is missing or empty (put the token there, mode 0600); not starting"
  "frpc 0.52.0, the first with TOML|enabled=1|token:0.52.0|||"
  "frpc 0.51.3, without TOML|enabled=1|token:0.51.3|-||daemon.err tavrin: tunnel client @F@ is frpc 0.51.3, which reads no TOML; frpc 0.52.0 or newer is needed; not starting"
  "frpc missing|frpc_path=@R@/usr/bin/frpc|token|-||daemon.err tavrin: tunnel client @R@/usr/bin/frpc not found or not executable; frpc 0.52.0 or newer is needed (install it, or set frpc_path in /etc/config/tavrin); not starting"
  "frpc that never finishes -v|frpc_path=@W@/odd/hang|token|-||daemon.err tavrin: tunnel client @W@/odd/hang did not finish -v within 5 s and was stopped; frpc 0.52.0 or newer is needed; not starting"
  "frpc that writes without end|frpc_path=@W@/odd/flood|token|-||daemon.err tavrin: tunnel client @W@/odd/flood printed 'flood' for -v, not an frpc version; frpc 0.52.0 or newer is needed; not starting"
)

token_text="tok-$RANDOM-secret-$RANDOM"
# The default frpc_path is a bare name the script looks up on PATH.
mkdir -p "$work/bin"
frpc=$work/bin/frpc
ln -s "$root/tools/fake_frpc/fake_frpc" "$frpc"
existing_id="3f0c5c8e-2b1a-4d6e-9f3a-7c1d2e4b5a69"
mkdir -p "$work/odd"
# shellcheck disable=SC2016 # the stand-in's own $$ and $0
printf '#!/bin/sh\necho $$ >"$0.pid"\nexec sleep 600\n' >"$work/odd/hang"
printf '#!/bin/sh\nwhile :; do echo flood; done\n' >"$work/odd/flood"
chmod 0755 "$work/odd/hang" "$work/odd/flood"

for sh in "${shells[@]}"; do
  n=0
  for row in "${cases[@]}"; do
    n=$((n + 1))
    case_root=$work/${sh// /-}-$n
    row=${row//@R@/$case_root}
    row=${row//@W@/$work}
    IFS='|' read -r name options setup want_args want_env want_log <<<"${row//@F@/$frpc}"
    frpc_version=0.61.0
    if [[ $setup == *:* ]]; then frpc_version=${setup#*:} setup=${setup%%:*}; fi
    context="$sh: $name"
    rec=$case_root.rec
    mkdir -p "$case_root" "$rec"

    # The UCI file: the shipped one, or one section built from the options.
    uci=$case_root.uci
    token_file=$case_root/etc/tavrin/device.token
    if [ "$options" = "@shipped" ]; then
      cp "$shipped_config" "$uci"
    else
      printf "config agent 'main'\n" >"$uci"
      IFS=';' read -r -a pairs <<<"$options"
      for pair in "${pairs[@]}"; do
        key=${pair%%=*}
        value=${pair#*=}
        printf "\toption %s '%s'\n" "$key" "$value" >>"$uci"
        if [ "$key" = token_file ]; then token_file=$value; fi
      done
    fi

    case "$setup" in
    token | existing)
      mkdir -p "$(dirname "$token_file")"
      printf '%s\n' "$token_text" >"$token_file"
      ;;
    emptytoken)
      mkdir -p "$(dirname "$token_file")"
      : >"$token_file"
      ;;
    esac
    if [ "$setup" = existing ]; then
      mkdir -p "$case_root/etc/tavrin"
      chmod 0755 "$case_root/etc/tavrin"
      printf '%s\n' "$existing_id" >"$case_root/etc/tavrin/device.id"
      chmod 0640 "$case_root/etc/tavrin/device.id"
    fi

    # A start must end on its own, whatever the tunnel client does; the bound
    # here only keeps a broken script from hanging the test.
    rm -f "$work/odd/hang.pid"
    # shellcheck disable=SC2086 # "busybox sh" is a command and its argument
    if ! PATH="$work/bin:$PATH" FAKE_FRPC_VERSION=$frpc_version \
      timeout 120 $sh "$harness" "$init" "$case_root" "$uci" "$rec" >"$rec/output" 2>&1; then
      fail "the harness failed or did not end: $(cat "$rec/output")"
      continue
    fi
    if [ -s "$work/odd/hang.pid" ]; then
      if kill -0 "$(cat "$work/odd/hang.pid")" 2>/dev/null; then
        fail "the hanging tunnel client is still running after the start"
      else
        pass
      fi
    fi
    if [ -e "$case_root/var/lib/tavrin/.frpc-version" ]; then fail "the -v output file was left behind"; else pass; fi
    # What the log gets, the one who ran the script reads.
    expect_rec "printed" output "${want_log/#daemon.err tavrin: /tavrin: }"
    if [ -e "$rec/errors" ]; then fail "procd API misuse: $(cat "$rec/errors")"; else pass; fi
    expect_rec "config_load argument" config_load "tavrin"
    expect_rec "umask after start_service" umask "0022"
    expect_rec "reload trigger" triggers "config.change tavrin"
    expect_rec "log" log "$want_log"

    if [ "$want_args" = "-" ]; then
      expect_rec "instances" instances ""
      expect_rec "start_service status" rc "$([ -n "$want_log" ] && echo 1 || echo 0)"
      case "$name" in
      disabled*)
        if [ -e "$case_root/etc/tavrin/device.id" ]; then
          fail "a disabled service created the device-id file"
        else
          pass
        fi
        ;;
      esac
      continue
    fi

    expect_rec "instances" instances "instance1"
    expect_rec "start_service status" rc "0"
    fixed="/usr/sbin/tavrin-agent -device-token-file $token_file"
    fixed+=" -device-id-file $case_root/etc/tavrin/device.id"
    fixed+=" -installation-id-file $case_root/etc/tavrin/install.id"
    fixed+=" -config-path $case_root/var/lib/tavrin/frpc.toml"
    fixed+=" -status-path $case_root/var/lib/tavrin/status.json"
    fixed+=" -diagnostic-path $case_root/var/lib/tavrin/diagnostic.json"
    expect_rec "command" param.command "$fixed${want_args:+ $want_args}"
    expect_rec "environment" param.env "$want_env"
    want_files="/etc/config/tavrin $token_file"
    case "$want_args" in
    *-proxy-url-file*)
      proxy_file=${want_args#*-proxy-url-file }
      want_files+=" ${proxy_file%% *}"
      ;;
    esac
    expect_rec "files watched for reload" param.file "$want_files"
    expect_rec "term_timeout" param.term_timeout "15"
    expect_rec "stdout to syslog" param.stdout "1"
    expect_rec "stderr to syslog" param.stderr "1"
    # Threshold 3600 s, 30 s between restarts, no retry limit: procd never gives up.
    if [ -e "$rec/param.respawn" ]; then expect_rec "respawn" param.respawn "3600 30 0"; else fail "respawn is not set"; fi
    if grep -rqF -- "$token_text" "$rec"; then
      fail "the token itself reached procd: $(grep -rlF -- "$token_text" "$rec")"
    else
      pass
    fi

    expect_file_mode "$case_root/etc/tavrin" 700
    expect_file_mode "$case_root/var/lib/tavrin" 700
    if [ "$setup" = existing ]; then
      expect_eq "existing device id" "$existing_id" "$(cat "$case_root/etc/tavrin/device.id")"
      expect_file_mode "$case_root/etc/tavrin/device.id" 640
    else
      expect_file_mode "$case_root/etc/tavrin/device.id" 600
      if [ -s "$case_root/etc/tavrin/device.id" ]; then fail "the new device-id file is not empty"; else pass; fi
    fi
  done

  # `service tavrin refresh`: procd signals the agent's instances with
  # SIGUSR1; nothing is restarted or started anew.
  context="$sh: refresh"
  case_root=$work/${sh// /-}-1
  rec=$case_root.refresh.rec
  mkdir -p "$rec"
  # shellcheck disable=SC2086 # "busybox sh" is a command and its argument
  if PATH="$work/bin:$PATH" timeout 120 $sh "$harness" "$init" "$case_root" "$case_root.uci" "$rec" refresh \
    >"$rec/output" 2>&1; then
    expect_rec "signal asked of procd" signals "tavrin * USR1"
    expect_rec "refresh status" rc.refresh "0"
    if [ -e "$rec/errors" ]; then fail "procd API misuse: $(cat "$rec/errors")"; else pass; fi
  else
    fail "the harness failed or did not end: $(cat "$rec/output")"
  fi

  context="$sh: script defaults"
  rec=$work/${sh// /-}-1.rec
  expect_rec "program and directories" defaults \
    "PROG=/usr/sbin/tavrin-agent TAVRIN_ETC=/etc/tavrin TAVRIN_RUN=/var/lib/tavrin"
done

# Waits up to $1 seconds for the command after it to succeed.
wait_until() {
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do
    if [ "$SECONDS" -ge "$deadline" ]; then return 1; fi
    sleep 0.1
  done
}

# The number of address reports the simulator on port $1 has recorded.
ip_reports() {
  /usr/bin/python3 -c 'import json, sys, urllib.request
opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
with opener.open(f"http://127.0.0.1:{sys.argv[1]}/_sim/requests", timeout=15) as r:
    print(sum(1 for q in json.load(r) if q["path"] == "/v1/agent/ip-report"))' "$1"
}

# The real agent, started with exactly the command line and environment the
# script builds, against the local control-plane simulator and the stand-in
# tunnel client: a fresh device activates into the empty device-id file,
# reports, starts its client, and stops with status 0 on SIGTERM.
run_real_agent() {
  /usr/bin/python3 "$root/tools/controlplane_sim/sim.py" --host 127.0.0.1 --port 0 >"$work/sim.out" 2>&1 &
  sim_pid=$!
  if ! wait_until 30 grep -q '^LISTENING [0-9]' "$work/sim.out"; then
    fail "the simulator did not start: $(cat "$work/sim.out")"
    return
  fi
  local port
  port=$(sed -n 's/^LISTENING \([0-9]*\)$/\1/p' "$work/sim.out")
  case_root=$work/real
  rec=$case_root.rec
  mkdir -p "$case_root/etc/tavrin" "$rec"
  printf 'real-device-token\n' >"$case_root/etc/tavrin/device.token"
  cat >"$case_root.uci" <<UCI
config agent 'main'
	option control_api_url 'http://127.0.0.1:$port'
	option frpc_path '$root/tools/fake_frpc/fake_frpc'
	option refresh_seconds '5'
	option max_active_relays '1'
UCI
  local sh_cmd=() argv=() environment=()
  read -r -a sh_cmd <<<"${shells[0]}"
  if ! "${sh_cmd[@]}" "$harness" "$init" "$case_root" "$case_root.uci" "$rec" || [ ! -s "$rec/param.command" ]; then
    fail "the init script built no command line"
    return
  fi
  mapfile -t argv <"$rec/param.command"
  argv[0]=$agent_bin
  if [ -e "$rec/param.env" ]; then mapfile -t environment <"$rec/param.env"; fi
  env -i PATH="$PATH" TZ=UTC FAKE_FRPC_LOG="$work/frpc.log" "${environment[@]}" "${argv[@]}" \
    >"$work/agent.out" 2>&1 &
  agent_pid=$!

  local state=$case_root/var/lib/tavrin id rc
  started() {
    [ -s "$case_root/etc/tavrin/device.id" ] && [ -s "$state/status.json" ] &&
      grep -q '"event": *"start"' "$work/frpc.log" 2>/dev/null
  }
  if wait_until 60 started; then
    pass
    id=$(cat "$case_root/etc/tavrin/device.id")
    if [[ $id =~ ^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$ ]]; then pass; else fail "device.id holds [$id]"; fi
    expect_file_mode "$case_root/etc/tavrin/install.id" 600
    # What any process on the router can read of the running agent.
    if tr '\0' '\n' <"/proc/$agent_pid/cmdline" | grep -qF real-device-token ||
      tr '\0' '\n' <"/proc/$agent_pid/environ" | grep -qF real-device-token; then
      fail "the token is on the agent's command line or in its environment"
    else
      pass
    fi
    if grep -q "\"config_path\": *\"$state/" "$work/frpc.log"; then
      pass
    else
      fail "the tunnel client's file is not under /var/lib/tavrin: $(cat "$work/frpc.log")"
    fi
    # The script's refresh, with the signal procd would send going to the
    # agent: one more address report, and the agent and its client run on.
    local reports_before client_starts
    reports_before=$(ip_reports "$port")
    client_starts=$(grep -c '"event": *"start"' "$work/frpc.log")
    mkdir -p "$rec.refresh"
    HARNESS_SIGNAL_PID=$agent_pid "${sh_cmd[@]}" "$harness" "$init" "$case_root" "$case_root.uci" "$rec.refresh" \
      refresh >/dev/null 2>&1
    reported_again() { [ "$(ip_reports "$port")" -gt "$reports_before" ]; }
    if wait_until 30 reported_again && kill -0 "$agent_pid" 2>/dev/null; then
      pass
    else
      fail "no address report after refresh, or the agent ended; agent log: $(cat "$work/agent.out")"
    fi
    expect_eq "tunnel client starts after refresh" "$client_starts" "$(grep -c '"event": *"start"' "$work/frpc.log")"
  else
    fail "no activation, status file and tunnel client within 60 s; agent log: $(cat "$work/agent.out")"
  fi

  kill -TERM "$agent_pid"
  # bash reaps its exited children as they end, so kill -0 then fails.
  exited() { ! kill -0 "$agent_pid" 2>/dev/null; }
  if wait_until 15 exited; then
    rc=0
    wait "$agent_pid" || rc=$?
    expect_eq "exit status after SIGTERM" "0" "$rc"
  else
    fail "the agent was still running 15 s (procd's term_timeout) after SIGTERM"
  fi
  agent_pid=""
}

context="real agent"
agent_bin=$root/${TAVRIN_BUILD_DIR:-build}/tavrin-agent
if [ -x "$agent_bin" ]; then
  run_real_agent
else
  echo "SKIP: $agent_bin is not built (scripts/build.sh tavrin-agent); the agent was not run"
fi

# procd's default of 5 s would cut into the agent's 5 s grace for its children.
context="term_timeout"
timeout=$(sed -n 's/^TERM_TIMEOUT=\([0-9]*\)$/\1/p' "$init")
if [ -n "$timeout" ] && [ "$timeout" -ge 10 ]; then pass; else fail "TERM_TIMEOUT is [$timeout], needs at least 10"; fi

echo "shells: ${shells[*]}"
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
