#!/usr/bin/env bash
# Builds the Windows installer <build folder>/tavrin-agent-<version>-x64.msi
# from the built agent (<build folder>/tavrin-agent.exe, see build.sh) and
# packaging/windows/tavrin-agent.wxs, with wixl from msitools. Prints the
# MSI's path.
#
#   msi.sh [--version X.Y.Z] [--output PATH]
#
# The version is the agent's (src/base/version.h) unless --version gives
# another one: an upgrade is tested by packaging the same program as a
# higher version. Windows Installer compares the first three fields only.
# TAVRIN_WINDOWS_BUILD_DIR names another build folder under the project, as
# for build.sh.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
# shellcheck source-path=SCRIPTDIR source=common.sh
. "$here/common.sh"
build=$root/${TAVRIN_WINDOWS_BUILD_DIR:-build-windows}

version=$(/usr/bin/python3 "$root/scripts/lib/agent_version.py")
output=
while [ $# -gt 0 ]; do
  case $1 in
    --version) version=$2; shift 2 ;;
    --output) output=$2; shift 2 ;;
    *) echo "usage: $0 [--version X.Y.Z] [--output PATH]" >&2; exit 2 ;;
  esac
done
if ! [[ $version =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]]; then
  tavrin_log "version '$version' is not X.Y.Z"
  exit 2
fi
output=$(realpath -m "${output:-$build/tavrin-agent-$version-x64.msi}")
exe=$build/tavrin-agent.exe
if [ ! -f "$exe" ]; then
  tavrin_log "$exe is not built; run scripts/windows/build.sh tavrin-agent"
  exit 1
fi

tavrin_need_debs wixl msitools

tmp=$(mktemp "$output.XXXXXX")
trap 'rm -f "$tmp"' EXIT
# wixl reports properties it does not know as GLib warnings; anything it
# cannot build is an error and a non-zero exit.
# wixl finds a source by a path relative to the current folder only.
(cd "$build" && wixl -a x64 -D Version="$version" -D AgentExe=tavrin-agent.exe -o "$tmp" \
  "$root/packaging/windows/tavrin-agent.wxs")
# What wixl cannot say: the command-line properties may be passed to the
# installing service (secure), and the proxy URL, which may hold a password,
# is not written to the installer's log (hidden).
secure="WIX_DOWNGRADE_DETECTED;WIX_UPGRADE_DETECTED;TOKENFILE;CONTROLAPIURL;FRPCPATH;PROXYURL"
msibuild "$tmp" -q "UPDATE \`Property\` SET \`Value\` = '$secure' WHERE \`Property\` = 'SecureCustomProperties'" \
  -q "INSERT INTO \`Property\` (\`Property\`, \`Value\`) VALUES ('MsiHiddenProperties', 'PROXYURL')"
mv "$tmp" "$output"
trap - EXIT
echo "$output"
