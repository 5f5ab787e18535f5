#!/usr/bin/env bash
# Installs the Windows cross toolchain (MinGW-w64 GCC 12, posix threads) and Wine,
# and builds the static libraries the Windows build links (zlib, json-c, libcurl
# with Schannel, GoogleTest) from Debian's sources, once per set of versions:
# into ${TAVRIN_CACHE:-/var/cache/tavrin}/deps/windows-x86_64-<hash>/, where <hash>
# covers the source versions, the compiler and these build scripts. A finished
# prefix is reused at once. Prints the prefix on standard output; progress goes to
# standard error.
#
#   prefix=$(bash scripts/windows/deps.sh)
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
# shellcheck source-path=SCRIPTDIR source=common.sh
. "$here/common.sh"
toolchain=$root/cmake/mingw-toolchain.cmake
triplet=x86_64-w64-mingw32
jobs="$(nproc)"

tavrin_need_debs g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 \
  wine wine64 dpkg-dev cmake make pkg-config googletest bzip2 xz-utils util-linux

cache=${TAVRIN_CACHE:-/var/cache/tavrin}/deps
mkdir -p "$cache"

# What the prefix is made of. zlib and json-c come from the source packages
# behind the binary packages Debian ships here. curl is the curl 8 the router
# builds use (scripts/cross/deps.sh picks and downloads it into
# $TAVRIN_CACHE/deps/sources): its Schannel code checks a server certificate's
# IP-address names, which 7.88's did not. Asking apt takes seconds (it rebuilds
# its cache on every call here), so the answer is kept per state of the package
# lists.
sources=$cache/sources
lists=$(stat -c '%n %s %Y' /var/lib/apt/lists/*_Packages* 2>/dev/null | sha256sum | cut -c1-16)
memo=$cache/.windows-sources-$lists
curl_dsc() { echo "$sources/curl_${1#*:}.dsc"; }
if [ -s "$memo" ]; then
  versions=$(cat "$memo")
else
  versions=$(tavrin_source_versions libjson-c5 zlib1g 2>/dev/null) || {
    tavrin_apt_update
    versions=$(tavrin_source_versions libjson-c5 zlib1g)
  }
  curl_line=$(bash "$root/scripts/cross/deps.sh" --versions | grep '^curl ') || {
    tavrin_log "scripts/cross/deps.sh --versions names no curl"
    exit 1
  }
  versions+=$'\n'$curl_line
  echo "$versions" >"$memo.$$"
  mv "$memo.$$" "$memo"
fi
declare -A src_version
while read -r bin version; do
  case $bin in
    curl) src_version[curl]=$version ;;
    libjson-c5) src_version[json-c]=$version ;;
    zlib1g) src_version[zlib]=$version ;;
  esac
done <<<"$versions"
for name in zlib json-c curl; do
  if [ -z "${src_version[$name]:-}" ]; then
    rm -f "$memo"
    tavrin_log "apt knows no version of $name's package"
    exit 1
  fi
done
gtest_version=$(dpkg-query -W -f='${Version}' googletest)
hash=$(tavrin_cache_key "zlib ${src_version[zlib]}" "json-c ${src_version[json-c]}" \
  "curl ${src_version[curl]}" "googletest $gtest_version" \
  "$(dpkg-query -W -f='${Package} ${Version}\n' g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev)" \
  "$here/deps.sh" "$here/common.sh" "$toolchain")
prefix=$cache/windows-x86_64-$hash

build_libraries() { # work folder
  work=$1
  mkdir -p "$prefix/lib/pkgconfig" "$prefix/include"
  tavrin_need_deb_src zlib "${src_version[zlib]}"
  # The curl sources may have been cleared since the version was noted: fetch again.
  [ -f "$(curl_dsc "${src_version[curl]}")" ] || bash "$root/scripts/cross/deps.sh" --fetch

  cmake_build() { # source dir, build dir, extra configure arguments...
    local src=$1 build=$2
    shift 2
    tavrin_logged "$build.log" cmake -S "$src" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
      -DTAVRIN_DEPS_PREFIX="$prefix" -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_BUILD_TYPE=MinSizeRel "$@"
    tavrin_logged "$build.log" cmake --build "$build" -j"$jobs"
    tavrin_logged "$build.log" cmake --install "$build"
  }

  # zlib: gzip and deflate decoding in libcurl.
  used=$(tavrin_unpack_source zlib "${src_version[zlib]}" "$work")
  src_version[zlib]=$used
  tavrin_log "zlib $used"
  # Debian's zlib sources carry no Windows makefile: compile the library's own
  # files directly.
  # shellcheck disable=SC2317 # run through tavrin_logged
  zlib_objects() {
    cd "$work/zlib-src" || return 1
    objs=()
    for f in adler32 compress crc32 deflate gzclose gzlib gzread gzwrite infback inffast \
      inflate inftrees trees uncompr zutil; do
      "$triplet-gcc-posix" -Os -c "$f.c" -o "$f.o" || return 1
      objs+=("$f.o")
    done
    "$triplet-gcc-ar-posix" rcs libz.a "${objs[@]}"
  }
  (tavrin_logged "$work/zlib.log" zlib_objects)
  install -m 0644 "$work/zlib-src/libz.a" "$prefix/lib/"
  install -m 0644 "$work/zlib-src/zlib.h" "$work/zlib-src/zconf.h" "$prefix/include/"

  # json-c
  used=$(tavrin_unpack_source json-c "${src_version[json-c]}" "$work")
  src_version[json-c]=$used
  tavrin_log "json-c $used"
  cmake_build "$work/json-c-src" "$work/json-c-build" \
    -DBUILD_SHARED_LIBS=OFF -DBUILD_STATIC_LIBS=ON -DBUILD_TESTING=OFF -DBUILD_APPS=OFF \
    -DDISABLE_WERROR=ON -DDISABLE_EXTRA_LIBS=ON

  # libcurl: HTTP and HTTPS only (Schannel: Windows' TLS and trust store), proxies
  # (http, https, socks), threaded resolver, IPv6, gzip. No HTTP/2 (no nghttp2 in
  # this prefix): HTTP/1.1 is what the agent speaks on Windows.
  dpkg-source --no-check -x "$(curl_dsc "${src_version[curl]}")" "$work/curl-src" >/dev/null
  tavrin_log "curl ${src_version[curl]}"
  cmake_build "$work/curl-src" "$work/curl-build" \
    -DBUILD_SHARED_LIBS=OFF -DBUILD_STATIC_LIBS=ON -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF \
    -DBUILD_EXAMPLES=OFF -DBUILD_LIBCURL_DOCS=OFF -DBUILD_MISC_DOCS=OFF -DENABLE_CURL_MANUAL=OFF \
    -DCURL_USE_SCHANNEL=ON -DCURL_WINDOWS_SSPI=ON -DCURL_USE_OPENSSL=OFF \
    -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none \
    -DHTTP_ONLY=ON -DENABLE_THREADED_RESOLVER=ON -DENABLE_IPV6=ON -DENABLE_UNIX_SOCKETS=OFF \
    -DCURL_ZLIB=ON -DUSE_NGHTTP2=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DCURL_USE_PKGCONFIG=OFF \
    -DUSE_LIBIDN2=OFF -DUSE_WIN32_IDN=OFF -DCURL_USE_LIBPSL=OFF -DCURL_USE_LIBSSH2=OFF \
    -DCURL_USE_LIBSSH=OFF -DCURL_USE_GSSAPI=OFF -DUSE_HTTPSRR=OFF -DUSE_ECH=OFF \
    -DCURL_DISABLE_ALTSVC=ON -DCURL_DISABLE_COOKIES=ON -DCURL_DISABLE_DOH=ON -DCURL_DISABLE_HSTS=ON \
    -DCURL_DISABLE_MIME=ON -DCURL_DISABLE_NETRC=ON -DCURL_DISABLE_NTLM=ON \
    -DCURL_DISABLE_PROGRESS_METER=ON -DCURL_DISABLE_GETOPTIONS=ON -DCURL_DISABLE_LIBCURL_OPTION=ON \
    -DCURL_DISABLE_WEBSOCKETS=ON -DCURL_LTO=OFF -DPICKY_COMPILER=OFF

  # GoogleTest from Debian's own copy of its sources (Win32 threads: gtest uses
  # no pthreads on MinGW).
  tavrin_log "googletest $gtest_version"
  cmake_build /usr/src/googletest "$work/gtest-build" \
    -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON -Dgtest_disable_pthreads=ON

  upstream() { local v=${1#*:}; echo "${v%-*}"; }

  # pkg-config files carrying the whole static link line, so a plain
  # pkg_check_modules links the .exe without knowing the libraries' internals.
  curl_libs="-lcurl -lz -lws2_32 -lcrypt32 -lbcrypt -ladvapi32"
  cat >"$prefix/lib/pkgconfig/libcurl.pc" <<EOF
prefix=$prefix
libdir=\${prefix}/lib
includedir=\${prefix}/include

Name: libcurl
Description: libcurl (static, Schannel, HTTP/HTTPS only)
Version: $(upstream "${src_version[curl]}")
Libs: -L\${libdir} $curl_libs
Cflags: -I\${includedir} -DCURL_STATICLIB
EOF
  cat >"$prefix/lib/pkgconfig/json-c.pc" <<EOF
prefix=$prefix
libdir=\${prefix}/lib
includedir=\${prefix}/include

Name: json-c
Description: json-c (static)
Version: $(upstream "${src_version[json-c]}")
Libs: -L\${libdir} -ljson-c
Cflags: -I\${includedir} -I\${includedir}/json-c
EOF
  cat >"$prefix/lib/pkgconfig/zlib.pc" <<EOF
prefix=$prefix
libdir=\${prefix}/lib
includedir=\${prefix}/include

Name: zlib
Description: zlib (static)
Version: $(upstream "${src_version[zlib]}")
Libs: -L\${libdir} -lz
Cflags: -I\${includedir}
EOF

  {
    for name in zlib json-c curl; do echo "$name ${src_version[$name]}"; done
    echo "googletest $gtest_version"
    echo "compiler $("$triplet-g++-posix" -dumpfullversion)"
  } | tee "$prefix/VERSIONS"
}

tavrin_cached_build "$prefix" build_libraries
ln -sfn "$(basename "$prefix")" "$cache/windows-x86_64"
