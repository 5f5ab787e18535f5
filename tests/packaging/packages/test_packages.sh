#!/usr/bin/env bash
# The router packages (scripts/packaging/openwrt_packages.sh) under OpenWrt's real
# package managers, opkg and apk, built from source by scripts/packaging/openwrt_tools.sh.
# Run as root. The packages are made from the static programs in
# build-<target>/dist/tavrin-agent (scripts/cross/build.sh), or from the ones
# TAVRIN_PACKAGE_PROGRAMS names ("TARGET=PROGRAM ...").
#
# - Two runs give the same bytes (the second from another folder, with umask 077).
# - x86_64 with opkg into an offline root (libc and ca-bundle in its status file), the
#   device token already in /etc/tavrin: files, modes, owner, conffiles, keep.d; an
#   upgrade keeps an edited /etc/config/tavrin and /etc/tavrin; remove keeps
#   /etc/tavrin; installing again with /etc/tavrin in place works.
# - The same with apk (apk add --root, upgrade, apk del).
# - The maintainer scripts on a live root: each test root holds busybox as /bin/sh
#   and, as /etc/rc.common, a stand-in that records what the real init script is
#   asked to do (the init script under the real procd is tested on its own). apk runs
#   the package's scripts there itself (chrooted); opkg skips them in an offline root,
#   so they run chrooted as opkg would run them on the router, with PKG_UPGRADE as it
#   sets it; with IPKG_INSTROOT set they do nothing.
# - mipsel_24kc, aarch64_cortex-a53 and aarch64_generic install and list under both,
#   each in a root of that architecture, which refuses the x86_64 package.
# - On a live system: the x86_64 .ipk and .apk installed, upgraded while the agent
#   runs, and removed by the real opkg and apk under OpenWrt's own procd
#   (tests/packaging/procd/test_procd.sh opkg|apk).
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../../.." && pwd)
# shellcheck source=scripts/packaging/common.sh
source "$root/scripts/packaging/common.sh"
[ "$(id -u)" -eq 0 ] || tavrin_die "run as root: the test roots are entered with chroot"
tavrin_need_packages busybox

files=$root/packaging/openwrt/tavrin-agent/files
tools=$(bash "$root/scripts/packaging/openwrt_tools.sh")
opkg_bin=$tools/bin/opkg
apk_bin=$tools/bin/apk
chroot=$(command -v chroot)
# shellcheck source=tests/packaging/managers.sh
source "$here/../managers.sh"
version=$(sed -n 's/.*agentVersion = "\(.*\)";.*/\1/p' "$root/src/base/version.h")

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# shellcheck source=tests/packaging/checks.sh
source "$here/../checks.sh"
expect_ok() { # what, command...: the command succeeds
  local what=$1 out
  shift
  if out=$("$@" 2>&1); then pass; else fail "$what failed: $out"; fi
}
expect_refused() { # what, command...: the command fails
  local what=$1
  shift
  if "$@" >/dev/null 2>&1; then fail "$what was accepted"; else pass; fi
}
expect_same_file() { # path in the root, the file it must be
  if cmp -s "$1" "$2"; then pass; else fail "${1#"$work"} is not ${2#"$root"/}"; fi
}
expect_gone() { # path
  if [ -e "$1" ]; then fail "${1#"$work"} is still there"; else pass; fi
}
# What the stand-in init system was asked since the last call, one "script action"
# a line, joined by commas; the record starts over.
take_record() { # root
  local lines=()
  if [ -f "$1/rc.log" ]; then mapfile -t lines <"$1/rc.log"; fi
  rm -f "$1/rc.log"
  local IFS=,
  echo "${lines[*]}"
}

# Packages: the real programs unless others are named.
read -r -a programs <<<"${TAVRIN_PACKAGE_PROGRAMS:-}"
if [ ${#programs[@]} -eq 0 ]; then
  for t in "${TAVRIN_TARGETS[@]}"; do
    f=$root/build-$t/dist/tavrin-agent
    [ -f "$f" ] || tavrin_die "no $f: build the router programs first (scripts/cross/build.sh)"
    programs+=("$t=$f")
  done
fi
declare -A program_of=()
for p in "${programs[@]}"; do program_of[${p%%=*}]=${p#*=}; done
for t in "${TAVRIN_TARGETS[@]}"; do
  [ -n "${program_of[$t]:-}" ] || tavrin_die "no program for $t in TAVRIN_PACKAGE_PROGRAMS"
done

make_packages() { # output folder, script options...
  local out=$1
  shift
  bash "$root/scripts/packaging/openwrt_packages.sh" -o "$out" "$@" >"$out.log" 2>&1 \
    || { cat "$out.log"; tavrin_die "packaging failed"; }
}
pkgs=$work/packages
make_packages "$pkgs" "${programs[@]}"
make_packages "$work/upgrade" --release 2 "x86_64-linux-musl=${program_of[x86_64-linux-musl]}"
ipk() { echo "$pkgs/$1/tavrin-agent_${version}-r1_$1.ipk"; }
apk_file() { echo "$pkgs/$1/tavrin-agent-${version}-r1.apk"; }
ipk2=$work/upgrade/x86_64/tavrin-agent_${version}-r2_x86_64.ipk
apk2=$work/upgrade/x86_64/tavrin-agent-${version}-r2.apk

context="reproducible"
mkdir -p "$work/again"
(cd "$work/again" && umask 077 && make_packages "$work/again/packages" "${programs[@]}")
expect_eq "packages made" "8" "$(find "$pkgs" -type f | wc -l)"
while read -r f; do
  if cmp -s "$pkgs/$f" "$work/again/packages/$f"; then pass; else fail "$f differs between two runs"; fi
done < <(cd "$pkgs" && find . -type f | sort)

# A root with busybox as /bin/sh (and the libraries it loads), and the recording
# stand-in for /etc/rc.common, which the init script's #! line runs.
live_root() { # folder
  local r=$1 lib
  mkdir -p "$r/bin" "$r/etc"
  cp /usr/bin/busybox "$r/bin/busybox"
  ln -s busybox "$r/bin/sh"
  for lib in $(ldd /usr/bin/busybox | awk '$2 == "=>" { print $3 } $1 ~ /^\// { print $1 }'); do
    cp --parents -L "$lib" "$r/"
  done
  cat >"$r/etc/rc.common" <<'EOF'
#!/bin/sh
# Stand-in for OpenWrt's /etc/rc.common: records "script action" in /rc.log and
# keeps only whether the service is enabled. Shell builtins only.
echo "${1##*/} $2" >>/rc.log
state=
read -r state </rc.enabled
case "$2" in
	enable) echo on >/rc.enabled ;;
	disable) echo off >/rc.enabled ;;
	enabled) [ "$state" = on ] ;;
esac
EOF
  echo off >"$r/rc.enabled"
}

# A maintainer script as opkg runs it on the router: /bin/sh -c "SCRIPT ARGS", with
# PKG_UPGRADE set, here chrooted into the root.
opkg_script() { # root, script, PKG_UPGRADE, args...
  local r=$1 s=$2 up=$3
  shift 3
  env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin PKG_UPGRADE="$up" \
    "$chroot" "$r" /bin/sh -c "/usr/lib/opkg/info/tavrin-agent.$s $*"
}

# What either manager must leave in a root after installing.
check_installed() { # root, arch's program
  local r=$1
  expect_same_file "$r/usr/sbin/tavrin-agent" "$2"
  expect_same_file "$r/etc/init.d/tavrin" "$files/tavrin.init"
  expect_same_file "$r/lib/upgrade/keep.d/tavrin-agent" "$files/tavrin.keep"
  expect_eq "modes and owners" "755 0:0,755 0:0,600 0:0,644 0:0,755 0:0,755 0:0" "$(stat -c '%a %u:%g' \
    "$r/usr/sbin/tavrin-agent" "$r/etc/init.d/tavrin" "$r/etc/config/tavrin" \
    "$r/lib/upgrade/keep.d/tavrin-agent" "$r/usr/sbin" "$r/lib/upgrade/keep.d" | paste -sd,)"
  expect_eq "keep.d names /etc/tavrin/" "/etc/tavrin/" "$(grep -x '/etc/tavrin/' "$r/lib/upgrade/keep.d/tavrin-agent")"
}
# The identity a router owner sets before the first install, and the one after.
place_token() { # root
  mkdir -p "$1/etc/tavrin"
  chmod 700 "$1/etc/tavrin"
  echo "tok-$RANDOM-secret" >"$1/etc/tavrin/device.token"
  chmod 600 "$1/etc/tavrin/device.token"
  cp -p "$1/etc/tavrin/device.token" "$work/token.saved"
}
edit_settings() { # root
  echo "dev-$RANDOM" >"$1/etc/tavrin/device.id"
  printf "\toption refresh_seconds '60'\n" >>"$1/etc/config/tavrin"
  cp "$1/etc/config/tavrin" "$work/config.saved"
  cp "$1/etc/tavrin/device.id" "$work/id.saved"
}
check_kept() { # root, what: the token, the device id and the edited settings
  expect_same_file "$1/etc/tavrin/device.token" "$work/token.saved"
  expect_same_file "$1/etc/tavrin/device.id" "$work/id.saved"
  if [ "$2" = settings ]; then expect_same_file "$1/etc/config/tavrin" "$work/config.saved"; fi
}

x86=${program_of[x86_64-linux-musl]}

context="opkg x86_64"
r=$work/opkg-x86_64
opkg_root "$r" x86_64
live_root "$r"
place_token "$r"
expect_ok "install with /etc/tavrin present" opkg_in "$r" install "$(ipk x86_64)"
check_installed "$r" "$x86"
expect_same_file "$r/etc/config/tavrin" "$files/tavrin.config"
expect_eq "conffiles" "/etc/config/tavrin" "$(cat "$r/usr/lib/opkg/info/tavrin-agent.conffiles")"
expect_eq "control" "Package: tavrin-agent|Version: ${version}-r1|Depends: ca-bundle|Architecture: x86_64" \
  "$(grep -E '^(Package|Version|Depends|Architecture):' "$r/usr/lib/opkg/info/tavrin-agent.control" | paste -sd'|')"
expect_eq "installed files" "/etc/config/tavrin,/etc/init.d/tavrin,/lib/upgrade/keep.d/tavrin-agent,/usr/sbin/tavrin-agent" \
  "$(sort "$r/usr/lib/opkg/info/tavrin-agent.list" | paste -sd,)"
opkg_script "$r" postinst 0 configure
expect_eq "postinst of a new install" "tavrin enable,tavrin start" "$(take_record "$r")"
for s in postinst prerm; do
  env -i IPKG_INSTROOT=/tmp/image PKG_UPGRADE=0 "$chroot" "$r" /bin/sh "/usr/lib/opkg/info/tavrin-agent.$s"
  expect_eq "$s with IPKG_INSTROOT" "" "$(take_record "$r")"
done

edit_settings "$r"
opkg_script "$r" prerm 1 upgrade "${version}-r2"
expect_ok "upgrade" opkg_in "$r" install "$ipk2"
opkg_script "$r" postinst 1 configure
expect_eq "scripts of an upgrade" "tavrin stop,tavrin enabled,tavrin restart" "$(take_record "$r")"
expect_eq "version after the upgrade" "tavrin-agent - ${version}-r2" "$(opkg_in "$r" list-installed tavrin-agent)"
check_kept "$r" settings

opkg_script "$r" prerm 0 remove
expect_ok "remove" opkg_in "$r" remove tavrin-agent
expect_eq "prerm of a removal" "tavrin disable,tavrin stop" "$(take_record "$r")"
expect_gone "$r/usr/sbin/tavrin-agent"
expect_gone "$r/etc/init.d/tavrin"
expect_gone "$r/lib/upgrade/keep.d/tavrin-agent"
check_kept "$r" identity
expect_ok "install again after removal" opkg_in "$r" install "$ipk2"
opkg_script "$r" postinst 0 configure
expect_eq "postinst of an install over an earlier one's identity" "tavrin enable,tavrin start" "$(take_record "$r")"
check_kept "$r" identity

context="apk x86_64"
r=$work/apk-x86_64
apk_root "$r" x86_64
live_root "$r"
place_token "$r"
expect_ok "install with /etc/tavrin present" apk_in "$r" add "$(apk_file x86_64)"
expect_eq "scripts of a new install" "tavrin enable,tavrin start" "$(take_record "$r")"
check_installed "$r" "$x86"
expect_same_file "$r/etc/config/tavrin" "$files/tavrin.config"
meta=$r/lib/apk/packages/tavrin-agent
expect_eq "conffiles" "/etc/config/tavrin" "$(cat "$meta.conffiles")"
expect_eq "conffiles with their shipped sums" "/etc/config/tavrin $(sha256sum <"$files/tavrin.config" | cut -d' ' -f1)" \
  "$(cat "$meta.conffiles_static")"
expect_eq "file list" "/etc/config/tavrin,/etc/init.d/tavrin,/lib/apk/packages/tavrin-agent.conffiles,/lib/apk/packages/tavrin-agent.conffiles_static,/lib/upgrade/keep.d/tavrin-agent,/usr/sbin/tavrin-agent" \
  "$(paste -sd, "$meta.list")"
expect_eq "version" "${version}-r1" "$(apk_version "$r")"
expect_eq "depends" "ca-bundle" "$("$apk_bin" --root "$r" info -R tavrin-agent 2>/dev/null | sed -n '2,$p' | grep . | paste -sd,)"

edit_settings "$r"
expect_ok "upgrade" apk_in "$r" add "$apk2"
expect_eq "scripts of an upgrade" "tavrin enabled,tavrin restart" "$(take_record "$r")"
expect_eq "version after the upgrade" "${version}-r2" "$(apk_version "$r")"
check_kept "$r" settings

expect_ok "apk del" apk_in "$r" del tavrin-agent
expect_eq "scripts of a removal" "tavrin disable,tavrin stop" "$(take_record "$r")"
expect_gone "$r/usr/sbin/tavrin-agent"
expect_gone "$r/etc/init.d/tavrin"
expect_gone "$r/lib/upgrade/keep.d/tavrin-agent"
check_kept "$r" identity
expect_ok "install again after removal" apk_in "$r" add "$apk2"
expect_eq "scripts of an install over an earlier one's identity" "tavrin enable,tavrin start" "$(take_record "$r")"
check_kept "$r" identity

# The other architectures: installed and listed in a root of their own (without a
# shell, so apk runs no scripts there), which refuses the x86_64 package.
for arch in mipsel_24kc aarch64_cortex-a53 aarch64_generic; do
  case "$arch" in
    mipsel_*) program=${program_of[mipsel-linux-musl]} ;;
    *) program=${program_of[aarch64-linux-musl]} ;;
  esac
  context="opkg $arch"
  r=$work/opkg-$arch
  opkg_root "$r" "$arch"
  expect_refused "the x86_64 package" opkg_in "$r" install "$(ipk x86_64)"
  expect_ok "install" opkg_in "$r" install "$(ipk "$arch")"
  expect_eq "listed" "tavrin-agent - ${version}-r1" "$(opkg_in "$r" list-installed tavrin-agent)"
  expect_same_file "$r/usr/sbin/tavrin-agent" "$program"

  context="apk $arch"
  r=$work/apk-$arch
  apk_root "$r" "$arch"
  expect_refused "the x86_64 package" apk_in "$r" add --no-scripts "$(apk_file x86_64)"
  expect_ok "install" apk_in "$r" add --no-scripts "$(apk_file "$arch")"
  expect_eq "listed" "${version}-r1" "$(apk_version "$r")"
  expect_same_file "$r/usr/sbin/tavrin-agent" "$program"
done

for m in opkg apk; do
  context="$m on a live system under procd"
  if [ "$m" = opkg ]; then set -- "$(ipk x86_64)" "$ipk2"; else set -- "$(apk_file x86_64)" "$apk2"; fi
  echo "== the $m packages under OpenWrt's procd"
  if bash "$root/tests/packaging/procd/test_procd.sh" "$m" "$@"; then pass; else fail "see the checks above"; fi
done

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
