#!/usr/bin/env bash
# Builds OpenWrt's two package managers for this machine from the source snapshots:
# opkg (opkg-lede, what OpenWrt 24.10 and earlier install .ipk files with) and apk
# (apk-tools 3, OpenWrt 25.12 and later: installs .apk files, and `apk mkpkg` makes
# them). They go into $TAVRIN_CACHE/openwrt-tools-<hash of the sources, the libubox
# build and this script>/bin/{opkg,apk}, and the folder is printed. Neither is ever
# installed into the system. A finished folder is reused at once.
#   openwrt_tools.sh                 build if needed, print the folder
#   openwrt_tools.sh --print-prefix  print the folder only (fails if not built)
set -euo pipefail
# shellcheck source=scripts/packaging/common.sh
source "$(dirname "$0")/common.sh"

print_only=false
case "${1:-}" in
  --print-prefix) print_only=true; shift ;;
esac
[ $# -eq 0 ] || tavrin_die "usage: openwrt_tools.sh [--print-prefix]"

if $print_only; then
  ubox="$(bash "$TAVRIN_PACKAGING_DIR/libubox.sh" --print-prefix)"
else
  tavrin_need_packages gcc make cmake pkg-config meson ninja-build libssl-dev zlib1g-dev
  ubox="$(bash "$TAVRIN_PACKAGING_DIR/libubox.sh")"
fi
opkg_tar="$(tavrin_openwrt_source opkg-lede)"
apk_tar="$(tavrin_openwrt_source apk-tools)"
prefix="$TAVRIN_CACHE/openwrt-tools-$(tavrin_hash "$opkg_tar" "$apk_tar" "$ubox" "$0")"

if [ -f "$prefix/.done" ]; then printf '%s\n' "$prefix"; exit 0; fi
$print_only && tavrin_die "the OpenWrt tools are not built yet: run scripts/packaging/openwrt_tools.sh"

mkdir -p "$TAVRIN_CACHE"
exec 9>"$prefix.lock"
flock 9
if [ -f "$prefix/.done" ]; then printf '%s\n' "$prefix"; exit 0; fi

started=$SECONDS
build="$prefix.build"
log="$prefix.log"
rm -rf "$prefix" "$build" "$log"
mkdir -p "$build/opkg" "$build/apk" "$prefix/bin"
tavrin_log "building opkg and apk into $prefix (log: $log)"

# opkg: libubox linked in statically, so the program stands alone. No signature
# checks (usign) and no tests. The version string is the snapshot's name: there is no
# git checkout to ask.
tar -xzf "$opkg_tar" -C "$build/opkg" --strip-components=1
opkg_version="$(basename "$opkg_tar" .tar.gz)"
tavrin_logged "$log" cmake -S "$build/opkg" -B "$build/opkg/out" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_PREFIX_PATH="$ubox" -DCMAKE_C_FLAGS="-I$ubox/include" \
  -DSTATIC_UBOX=ON -DBUILD_TESTS=OFF -DENABLE_USIGN=OFF -DVERSION="${opkg_version#opkg-lede-}"
tavrin_logged "$log" cmake --build "$build/opkg/out" -j2
install -m 0755 "$build/opkg/out/src/opkg-cl" "$prefix/bin/opkg"

# apk: libapk linked in statically; no Lua (so no built-in help), manuals, Python
# bindings, zstd or tests.
tar -xzf "$apk_tar" -C "$build/apk" --strip-components=1
tavrin_logged "$log" meson setup "$build/apk/out" "$build/apk" --prefix="$prefix/apk" \
  --default-library=static -Dlua=disabled -Ddocs=disabled -Dpython=disabled \
  -Dzstd=disabled -Dtests=disabled -Dhelp=disabled
tavrin_logged "$log" meson compile -C "$build/apk/out" -j 2
install -m 0755 "$build/apk/out/src/apk" "$prefix/bin/apk"

"$prefix/bin/opkg" --version >/dev/null 2>&1 || tavrin_die "the opkg built does not run"
"$prefix/bin/apk" --version | grep -q '^apk-tools 3\.' || tavrin_die "the apk built is not apk-tools 3"
rm -rf "$build"
printf 'opkg %s, apk %s, libubox %s\n' "$(basename "$opkg_tar")" "$(basename "$apk_tar")" "$ubox" \
  >"$prefix/.done"
tavrin_log "opkg and apk ready in $prefix ($((SECONDS - started)) s)"
printf '%s\n' "$prefix"
