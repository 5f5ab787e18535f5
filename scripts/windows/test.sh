#!/usr/bin/env bash
# Builds the Windows agent (scripts/windows/build.sh) and its installer
# (scripts/windows/msi.sh: <build folder>/tavrin-agent-<version>-x64.msi) and
# tests them under Wine: the unit tests (unit_tests.exe), then the end-to-end
# suite tests/windows (pytest) against the control-plane simulator with the
# Windows stand-in tunnel client, the MSI's install, upgrade and removal with
# Wine's msiexec included. Exits non-zero when anything fails. Extra arguments
# go to pytest.
#
# Wine runs in its own prefix, <build folder>/wine (WINEPREFIX overrides it);
# the first start makes it. TAVRIN_WINDOWS_UNIT_EXCLUDE names unit tests
# (gtest patterns, ':'-separated) to leave out; none by default.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
# shellcheck source-path=SCRIPTDIR source=common.sh
. "$here/common.sh"

# The simulator and its test CA: Python's standard library and openssl.
tavrin_need_debs python3 python3-pytest openssl

started=$SECONDS
bash "$here/build.sh"
echo "== Windows build: $((SECONDS - started)) s"
bash "$here/msi.sh"

build=${TAVRIN_WINDOWS_BUILD_DIR:-build-windows}
export TAVRIN_WINDOWS_BUILD_DIR=$build
export WINEPREFIX=${WINEPREFIX:-$root/$build/wine}
export WINEDEBUG=-all
cd "$root"

exclude=${TAVRIN_WINDOWS_UNIT_EXCLUDE:-}

# The prefix made (or brought up to date) first, and every program of its
# making ended before a test runs: a process started while wineboot is still
# at work may fail to start ("Internal error").
wineboot -u >/dev/null 2>&1 || true
wineserver -w

status=0
echo "== Windows unit tests under Wine"
if [ -n "$exclude" ]; then echo "left out: $exclude"; fi
started=$SECONDS
wine "$build/unit_tests.exe" --gtest_brief=1 "--gtest_filter=*${exclude:+-$exclude}" || status=1
echo "== Windows unit tests: $((SECONDS - started)) s"

echo "== Windows end-to-end tests under Wine"
started=$SECONDS
/usr/bin/python3 -m pytest -q -p no:cacheprovider tests/windows "$@" || status=1
echo "== Windows end-to-end tests: $((SECONDS - started)) s"
exit "$status"
