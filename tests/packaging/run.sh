#!/usr/bin/env bash
# Packaging checks: shellcheck on the OpenWrt init script, the maintainer
# scripts and the project's scripts, then the init script test (under busybox
# sh and dash, with stand-ins for procd and UCI), the apk v3 writer and reader
# against a package apk-tools made, and the systemd unit test. Installs the
# checker, busybox (OpenWrt's shell, for the init script test) and pytest
# when missing. Runs every step and exits non-zero if any failed. The router
# packages themselves are checked once the router programs are built
# (tests/packaging/packages/, run by scripts/test.sh).
set -euo pipefail
cd "$(dirname "$0")/../.."
# shellcheck source=scripts/lib/common.sh
. scripts/lib/common.sh
tavrin_log_prefix="packaging tests"

tavrin_need_debs shellcheck busybox dash python3-pytest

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
step "shellcheck (project scripts)" shellcheck -x scripts/*.sh scripts/lib/*.sh scripts/cross/*.sh scripts/windows/*.sh \
  .ci/run packaging/windows/check_syntax.sh
step "shellcheck (router packages)" shellcheck -x scripts/packaging/*.sh
step "shellcheck (maintainer scripts)" shellcheck -s sh packaging/openwrt/tavrin-agent/files/tavrin.postinst \
  packaging/openwrt/tavrin-agent/files/tavrin.prerm
step "OpenWrt init script" bash tests/packaging/test_openwrt_init.sh
step "apk v3 writer and reader" /usr/bin/python3 -m pytest -q -p no:cacheprovider tests/packaging/test_apk.py
step "systemd unit" bash tests/packaging/test_systemd_unit.sh

if [ "$status" -eq 0 ]; then echo "packaging tests: all passed"; else echo "packaging tests: FAILED"; fi
exit "$status"
