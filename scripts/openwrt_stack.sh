#!/usr/bin/env bash
# Builds OpenWrt's service stack for the tests that run the init script under
# the real procd: libubox (with jshn and jshn.sh), ubus, uci, udebug, procd,
# ubox's logd, logread and validate_data, and jsonpath's jsonfilter, from the
# source snapshots in ../shared/third_party/openwrt, into
#   $TAVRIN_CACHE/openwrt-stack-<hash of the sources and of this script>/usr
# laid out as on a router with merged /usr (sbin/procd, sbin/ubusd, sbin/uci,
# sbin/logd, sbin/logread, bin/ubus, bin/jshn, bin/jsonfilter,
# lib/libsetlbf.so, share/libubox/jshn.sh), and prints that folder. Programs
# find their libraries through $ORIGIN/../lib, so the tree works both in
# place and laid over /usr in a private mount namespace. A finished tree is
# reused at once.
#   openwrt_stack.sh                 build if needed, print the folder
#   openwrt_stack.sh --print-prefix  print the folder only (fails if not built)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
# shellcheck source=scripts/cross/common.sh
source "$here/cross/common.sh"
tavrin_log() { echo "openwrt-stack: $*" >&2; }
tavrin_die() { echo "openwrt-stack: error: $*" >&2; exit 1; }

print_only=false
case "${1:-}" in
  --print-prefix) print_only=true; shift ;;
esac
[ $# -eq 0 ] || tavrin_die "usage: openwrt_stack.sh [--print-prefix]"

sources="${TAVRIN_OPENWRT_SOURCES:-$(cd "$here/../.." && pwd)/shared/third_party/openwrt}"
# Build order: each one links against those before it.
components=(libubox ubus uci udebug procd ubox jsonpath)
archive() {
  local a=("$sources/$1"-*.tar.gz)
  if [ ${#a[@]} -ne 1 ] || [ ! -f "${a[0]}" ]; then tavrin_die "no single $1-*.tar.gz in $sources"; fi
  printf '%s\n' "${a[0]}"
}

key_inputs=("$0")
for c in "${components[@]}"; do key_inputs+=("$(archive "$c")"); done
prefix="$TAVRIN_CACHE/openwrt-stack-$(tavrin_hash "${key_inputs[@]}")"
if [ -f "$prefix/.complete" ]; then
  printf '%s\n' "$prefix"
  exit 0
fi
$print_only && tavrin_die "$prefix is not built (run scripts/openwrt_stack.sh)"

tavrin_need_packages build-essential cmake pkg-config libjson-c-dev
mkdir -p "$TAVRIN_CACHE"
# One build at a time; a second caller waits and then finds the tree done.
exec 9>"$TAVRIN_CACHE/openwrt-stack.lock"
flock 9
if [ -f "$prefix/.complete" ]; then
  printf '%s\n' "$prefix"
  exit 0
fi

started=$SECONDS
work="$prefix.build"
rm -rf "$work" "$prefix"
mkdir -p "$work/src" "$work/obj"
stage="$work/root"
jobs="$(nproc)"

# glibc before 2.38 has no strlcpy, which procd uses: then a declaration goes
# into every procd source (no system header: the sources choose their own
# feature macros) and one object into its programs.
compat="$work/compat"
mkdir -p "$compat"
procd_cflags="-Wno-error=format-overflow"
procd_ldflags=""
printf '#include <string.h>\nint main(void) { char b[4]; return (int)strlcpy(b, "ab", sizeof b); }\n' \
  >"$compat/probe.c"
if ! cc -Werror=implicit-function-declaration "$compat/probe.c" -o "$compat/probe" 2>/dev/null; then
  echo '__SIZE_TYPE__ strlcpy(char *dst, const char *src, __SIZE_TYPE__ size);' >"$compat/strlcpy.h"
  cat >"$compat/strlcpy.c" <<'EOF'
#include <string.h>
#include "strlcpy.h"

size_t strlcpy(char *dst, const char *src, size_t size)
{
	size_t len = strlen(src);

	if (size) {
		size_t n = len < size - 1 ? len : size - 1;
		memcpy(dst, src, n);
		dst[n] = '\0';
	}
	return len;
}
EOF
  cc -O2 -c "$compat/strlcpy.c" -o "$compat/strlcpy.o"
  procd_cflags+=" -include $compat/strlcpy.h"
  procd_ldflags="$compat/strlcpy.o"
fi

# configure, build and install one component into the stage (DESTDIR) with
# the installed parts before it on the search paths.
build() { # component, extra cmake arguments...
  local c="$1" src="$work/src/$1" obj="$work/obj/$1" link
  shift
  if [ -n "${IN_SOURCE:-}" ]; then obj="$src"; fi
  tavrin_log "building $c"
  link="-L$stage/usr/lib -Wl,-rpath-link,$stage/usr/lib"
  cmake -S "$src" -B "$obj" -DCMAKE_BUILD_TYPE=None \
    -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_INSTALL_LIBDIR=lib \
    -DCMAKE_PREFIX_PATH="$stage/usr" \
    -DCMAKE_C_FLAGS="-I$stage/usr/include ${CFLAGS_EXTRA:-}" \
    -DCMAKE_EXE_LINKER_FLAGS="$link ${LDFLAGS_EXTRA:-}" \
    -DCMAKE_SHARED_LINKER_FLAGS="$link" -DCMAKE_MODULE_LINKER_FLAGS="$link" \
    -DCMAKE_INSTALL_RPATH="\$ORIGIN/../lib" \
    "$@" >"$work/$c.log" 2>&1 ||
    { tail -n 40 "$work/$c.log" >&2; tavrin_die "configuring $c failed (log: $work/$c.log)"; }
  cmake --build "$obj" -j"$jobs" >>"$work/$c.log" 2>&1 ||
    { tail -n 40 "$work/$c.log" >&2; tavrin_die "building $c failed (log: $work/$c.log)"; }
  DESTDIR="$stage" cmake --install "$obj" >>"$work/$c.log" 2>&1 ||
    { tail -n 40 "$work/$c.log" >&2; tavrin_die "installing $c failed (log: $work/$c.log)"; }
}

for c in "${components[@]}"; do
  mkdir -p "$work/src/$c"
  tar -xzf "$(archive "$c")" -C "$work/src/$c" --strip-components=1
done
# udebug's ucode module needs ucode, which is not installed.
# shellcheck disable=SC2016 # a CMake variable, not a shell one
sed -i -e '/^FIND_PATH(ucode_include_dir/d;s/ \${ucode_include_dir}//' \
  -e '/^ADD_LIBRARY(ucode_lib/,/^TARGET_LINK_LIBRARIES(ucode_lib/d;/^INSTALL(TARGETS ucode_lib/,/^)/d' \
  "$work/src/udebug/CMakeLists.txt"

build libubox -DBUILD_LUA=OFF -DBUILD_EXAMPLES=OFF
build ubus -DBUILD_LUA=OFF -DBUILD_EXAMPLES=OFF
# uci lives in /sbin on a router; /lib/config/uci.sh calls it there.
build uci -DBUILD_LUA=OFF -DCMAKE_INSTALL_BINDIR=sbin
build udebug
# The default (init) build: the DISABLE_INIT one does not compile. GCC 12
# warns about a sprintf that can overflow in code the tests never run.
CFLAGS_EXTRA="$procd_cflags" LDFLAGS_EXTRA="$procd_ldflags" build procd
build ubox
# Its generated parser is made by relative paths: built in its source tree.
IN_SOURCE=1 build jsonpath
# OpenWrt installs the jsonpath program as jsonfilter.
mv "$stage/usr/bin/jsonpath" "$stage/usr/bin/jsonfilter"

# Only what the tests run goes into the cache.
mkdir -p "$work/out/usr/bin" "$work/out/usr/sbin" "$work/out/usr/share" "$work/out/usr/lib"
for p in ubus jshn jsonfilter; do cp -a "$stage/usr/bin/$p" "$work/out/usr/bin/"; done
for p in procd ubusd uci logd logread validate_data; do cp -a "$stage/usr/sbin/$p" "$work/out/usr/sbin/"; done
cp -a "$stage/usr/share/libubox" "$work/out/usr/share/"
cp -a "$stage/usr/lib/"*.so* "$work/out/usr/lib/"
for p in "$work"/out/usr/bin/* "$work"/out/usr/sbin/*; do
  LD_LIBRARY_PATH='' ldd "$p" | grep -q 'not found' && tavrin_die "$p misses a library: $(ldd "$p")"
done
"$work/out/usr/sbin/uci" -c "$work" show >/dev/null || tavrin_die "the uci just built does not run"

mv "$work/out" "$prefix"
rm -rf "$work"
touch "$prefix/.complete"
tavrin_log "built in $((SECONDS - started)) s: $prefix"
printf '%s\n' "$prefix"
