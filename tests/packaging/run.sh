#!/usr/bin/env bash
# Packaging checks: shellcheck on the OpenWrt init script and the test
# scripts, then the init script tests (with stand-ins, and under OpenWrt's
# own procd, ubusd, uci and logd built from source) and the systemd unit test. Installs shellcheck
# and busybox (OpenWrt's shell, for the init script test) when missing.
# Runs every step and exits non-zero if any failed.
set -euo pipefail
cd "$(dirname "$0")/../.."

missing=()
for p in shellcheck busybox; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "packaging tests: installing ${missing[*]}"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"
fi

status=0
step() { # name, command...
  local name=$1
  shift
  echo "== $name"
  if ! "$@"; then
    echo "== $name: FAILED"
    status=1
  fi
}

# The init script and its harness are POSIX sh (busybox ash on the router).
step "shellcheck (sh)" shellcheck -s sh \
  packaging/openwrt/tavrin-agent/files/tavrin.init tests/packaging/openwrt_harness.sh
step "shellcheck (bash)" shellcheck -x \
  tests/packaging/run.sh tests/packaging/test_openwrt_init.sh tests/packaging/test_systemd_unit.sh
step "shellcheck (project scripts)" shellcheck -x scripts/*.sh scripts/cross/*.sh scripts/windows/*.sh \
  .ci/run packaging/windows/check_syntax.sh
step "shellcheck (procd tests)" shellcheck -x tests/packaging/procd/*.sh
step "shellcheck (router packages)" shellcheck -x scripts/packaging/*.sh tests/packaging/packages/*.sh
step "shellcheck (maintainer scripts)" shellcheck -s sh packaging/openwrt/tavrin-agent/files/tavrin.postinst \
  packaging/openwrt/tavrin-agent/files/tavrin.prerm
step "OpenWrt init script" bash tests/packaging/test_openwrt_init.sh
step "OpenWrt init script under OpenWrt's procd" bash tests/packaging/procd/test_procd.sh
step "systemd unit" bash tests/packaging/test_systemd_unit.sh

if [ "$status" -eq 0 ]; then echo "packaging tests: all passed"; else echo "packaging tests: FAILED"; fi
exit "$status"
