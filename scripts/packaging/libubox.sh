#!/usr/bin/env bash
# Builds OpenWrt's libubox for this machine (Debian's GCC and json-c) from the source
# snapshot into $TAVRIN_CACHE/openwrt-libubox-<hash of the source, this script and the
# compiler>/ and prints that folder: include/libubox/, lib/ (libubox, libblobmsg_json,
# libjson_script, shared with an rpath into the folder, and static), bin/jshn and
# share/libubox/jshn.sh. Everything that builds OpenWrt's tools here takes libubox from
# this one folder. A finished folder is reused at once; builds started side by side wait
# for each other.
#   libubox.sh                 build if needed, print the folder
#   libubox.sh --print-prefix  print the folder only (fails if not built)
set -euo pipefail
# shellcheck source=scripts/packaging/common.sh
source "$(dirname "$0")/common.sh"

print_only=false
case "${1:-}" in
  --print-prefix) print_only=true; shift ;;
esac
[ $# -eq 0 ] || tavrin_die "usage: libubox.sh [--print-prefix]"

$print_only || tavrin_need_packages gcc make cmake pkg-config libjson-c-dev
source_tar="$(tavrin_openwrt_source libubox)"
compiler="$(gcc -dumpfullversion 2>/dev/null || echo none) json-c=$(dpkg-query -W -f='${Version}' libjson-c-dev 2>/dev/null || echo none)"
prefix="$TAVRIN_CACHE/openwrt-libubox-$(tavrin_hash "$source_tar" "$0" "$compiler")"

if [ -f "$prefix/.done" ]; then printf '%s\n' "$prefix"; exit 0; fi
$print_only && tavrin_die "libubox is not built yet: run scripts/packaging/libubox.sh"

mkdir -p "$TAVRIN_CACHE"
exec 9>"$prefix.lock"
flock 9
if [ -f "$prefix/.done" ]; then printf '%s\n' "$prefix"; exit 0; fi

started=$SECONDS
build="$prefix.build"
log="$prefix.log"
rm -rf "$prefix" "$build" "$log"
mkdir -p "$build/src"
tavrin_log "building libubox into $prefix (log: $log)"
tar -xzf "$source_tar" -C "$build/src" --strip-components=1
# No Lua bindings and no examples: neither is needed, and Lua is not installed.
tavrin_logged "$log" cmake -S "$build/src" -B "$build/out" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_RPATH="$prefix/lib" \
  -DBUILD_LUA=OFF -DBUILD_EXAMPLES=OFF
tavrin_logged "$log" cmake --build "$build/out" -j2
tavrin_logged "$log" cmake --install "$build/out"
if [ ! -f "$prefix/lib/libubox.a" ] || [ ! -f "$prefix/share/libubox/jshn.sh" ]; then
  tavrin_die "libubox did not install into $prefix"
fi
rm -rf "$build"
printf 'libubox %s\n' "$(basename "$source_tar")" >"$prefix/.done"
tavrin_log "libubox ready in $prefix ($((SECONDS - started)) s)"
printf '%s\n' "$prefix"
