#!/usr/bin/env bash
# Builds the agent's third-party libraries as static libraries for one musl target,
# from Debian's source packages, into
#   $TAVRIN_CACHE/deps/<target>-<hash of the source versions and of these scripts>/
# (include/, lib/, lib/pkgconfig, lib/cmake) and prints that folder. A finished prefix
# is reused at once; downloaded sources stay in $TAVRIN_CACHE/deps/sources.
#   deps.sh TARGET                 build if needed, print the prefix
#   deps.sh --print-prefix TARGET  print the prefix only (fails if not built)
set -euo pipefail
# shellcheck source=scripts/cross/common.sh
source "$(dirname "$0")/common.sh"

print_only=false
if [ "${1:-}" = "--print-prefix" ]; then print_only=true; shift; fi
[ $# -eq 1 ] || tavrin_die "usage: deps.sh [--print-prefix] TARGET"
target="$1"
tavrin_check_target "$target"

deps_root="$TAVRIN_CACHE/deps"
sources="$deps_root/sources"
jobs=2

# Source packages and the upstream versions the agent is built against: mbedTLS 3.6
# (checks certificates issued for IP addresses) and curl 8 come from trixie; the others
# take the newest version the archive serves.
packages=(mbedtls curl nghttp2 zlib json-c)
version_pattern() {
  case "$1" in
    mbedtls) echo '3.6.*' ;;
    curl) echo '8.*' ;;
    *) echo '*' ;;
  esac
}

# True when the .dsc and every file it lists are in the sources folder.
downloaded() {
  local dsc="$sources/$1" f
  [ -f "$dsc" ] || return 1
  while read -r f; do
    [ -f "$sources/$f" ] || return 1
  done < <(awk '/^Files:/ { on = 1; next } /^[^ ]/ { on = 0 } on && NF == 3 { print $3 }' "$dsc")
}

dsc_name() { # package version -> .dsc file name (no epoch)
  printf '%s_%s.dsc\n' "$1" "${2#*:}"
}

# Picks, per package, the newest version matching its pattern whose files can be had:
# already downloaded, or downloadable now (the mirror may lack the files of a listed
# version; such a version is skipped for a day).
resolve_version() {
  local pkg="$1" pattern v dsc miss
  pattern="$(version_pattern "$pkg")"
  while read -r v; do
    # shellcheck disable=SC2053
    [[ "${v#*:}" == $pattern ]] || continue
    dsc="$(dsc_name "$pkg" "$v")"
    if downloaded "$dsc"; then printf '%s\n' "$v"; return 0; fi
    miss="$sources/.missing-${dsc%.dsc}"
    if [ -n "$(find "$miss" -mmin -1440 2>/dev/null)" ]; then continue; fi
    if $print_only; then continue; fi
    tavrin_log "downloading source $pkg $v"
    if (cd "$sources" && apt-get source --download-only -q "$pkg=$v" >/dev/null 2>"$sources/.apt-err") \
      && downloaded "$dsc"; then
      rm -f "$miss"
      printf '%s\n' "$v"
      return 0
    fi
    tavrin_log "  not available: $(grep -m1 '^E:' "$sources/.apt-err" || true)"
    touch "$miss"
  done < <(apt-cache showsrc --only-source "$pkg" 2>/dev/null | sed -n 's/^Version: //p' \
             | sort -u | sort_versions_desc)
  return 1
}

sort_versions_desc() { # dpkg ordering, newest first
  local v sorted=() i j t
  while read -r v; do sorted+=("$v"); done
  for ((i = 1; i < ${#sorted[@]}; i++)); do
    t="${sorted[i]}"; j=$((i - 1))
    while ((j >= 0)) && dpkg --compare-versions "${sorted[j]}" lt "$t"; do
      sorted[j + 1]="${sorted[j]}"; j=$((j - 1))
    done
    sorted[j + 1]="$t"
  done
  [ ${#sorted[@]} -eq 0 ] || printf '%s\n' "${sorted[@]}"
}

if ! $print_only; then
  tavrin_need_packages dpkg-dev pkg-config cmake make patch python3 googletest xz-utils bzip2 \
    file util-linux
  tavrin_ensure_deb_src
  mkdir -p "$sources"
  chmod 755 "$deps_root" "$sources"
fi

declare -A version
for p in "${packages[@]}"; do
  version[$p]="$(resolve_version "$p")" || tavrin_die "no usable source version of $p"
done
gtest_version="$(dpkg-query -W -f='${Version}' googletest 2>/dev/null)" \
  || tavrin_die "googletest is not installed"

version_list=""
for p in "${packages[@]}"; do version_list+="$p=${version[$p]} "; done
version_list+="googletest=$gtest_version zig=$TAVRIN_ZIG_VERSION"
hash="$(tavrin_hash "$version_list" "$0" "$TAVRIN_CROSS_DIR/common.sh" \
  "$TAVRIN_CROSS_DIR/toolchain.sh" "$TAVRIN_CROSS_DIR/../../cmake/zig-toolchain.cmake")"
prefix="$deps_root/$target-$hash"

if [ -f "$prefix/.done" ]; then printf '%s\n' "$prefix"; exit 0; fi
$print_only && tavrin_die "dependencies for $target are not built yet: run scripts/cross/deps.sh $target"

mkdir -p "$deps_root"
exec 9>"$deps_root/.$target.lock"
flock 9
if [ -f "$prefix/.done" ]; then printf '%s\n' "$prefix"; exit 0; fi

bin="$("$TAVRIN_CROSS_DIR/toolchain.sh" "$target")"
toolchain_file="$(cd "$TAVRIN_CROSS_DIR/../../cmake" && pwd)/zig-toolchain.cmake"
build="$deps_root/build/$target-$hash"
rm -rf "$prefix" "$build"
mkdir -p "$prefix" "$build"
tavrin_log "building $target dependencies ($version_list) into $prefix"

export CC="$bin/cc" CXX="$bin/c++" AR="$bin/ar" RANLIB="$bin/ranlib" STRIP="$bin/strip"
# The autoconf builds take the flags the toolchain file sets for the CMake ones.
export CFLAGS="-Os -ffunction-sections -fdata-sections"
export PKG_CONFIG_LIBDIR="$prefix/lib/pkgconfig" PKG_CONFIG_PATH=""
unset PKG_CONFIG_SYSROOT_DIR

step_start=0
step() { step_start=$SECONDS; tavrin_log "[$target] $1"; }
step_done() { tavrin_log "[$target]   done in $((SECONDS - step_start)) s"; }

unpack() { # package -> source tree path (Debian patches applied)
  local dir="$build/src-$1"
  dpkg-source --no-check -x "$sources/$(dsc_name "$1" "${version[$1]}")" "$dir" >/dev/null
  printf '%s\n' "$dir"
}

cmake_lib() { # source dir, build dir, extra args...
  local src="$1" out="$2"
  shift 2
  env -u CFLAGS cmake -S "$src" -B "$out" -G "Unix Makefiles" \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain_file" -DTAVRIN_TARGET="$target" \
    -DTAVRIN_DEPS_PREFIX="$prefix" -DCMAKE_BUILD_TYPE=MinSizeRel \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib \
    -DBUILD_SHARED_LIBS=OFF "$@" >"$out.log" 2>&1 || { tail -40 "$out.log" >&2; return 1; }
  cmake --build "$out" -j"$jobs" >>"$out.log" 2>&1 || { tail -40 "$out.log" >&2; return 1; }
  cmake --install "$out" >>"$out.log" 2>&1 || { tail -40 "$out.log" >&2; return 1; }
}

# mbedTLS 3.6.6 rejects a TLS 1.2 server that signs its key exchange with RSA-PSS,
# though the client offered it (OpenSSL servers limited to TLS 1.2 pick it): accept
# it again, as RFC 8446 4.2.3 asks; the verification that follows handles PSS.
mbedtls_patch() {
  cat <<'PATCH'
--- a/library/ssl_tls12_client.c
+++ b/library/ssl_tls12_client.c
@@ -2096,7 +2096,11 @@
      * mbedtls_ssl_get_pk_sigalg_and_md_alg_from_sig_alg() understands sig_alg code points across
      * TLS versions. Make sure that the received sig_alg extension is valid in TLS 1.2.
      */
-    if (!mbedtls_ssl_sig_alg_is_supported(ssl, sig_alg)) {
+    if (!mbedtls_ssl_sig_alg_is_supported(ssl, sig_alg)
+#if defined(MBEDTLS_X509_RSASSA_PSS_SUPPORT)
+        && *pk_alg != MBEDTLS_PK_RSASSA_PSS
+#endif
+        ) {
         MBEDTLS_SSL_DEBUG_MSG(1,
                               ("Server used unsupported value in SigAlg extension 0x%04x",
                                sig_alg));
PATCH
}

step "zlib ${version[zlib]}"
src="$(unpack zlib)"
(cd "$src" && CHOST="$target" ./configure --static --prefix="$prefix" >"$build/zlib.log" 2>&1 \
  && make -j"$jobs" libz.a >>"$build/zlib.log" 2>&1 && make install >>"$build/zlib.log" 2>&1) \
  || { tail -40 "$build/zlib.log" >&2; exit 1; }
step_done

step "mbedtls ${version[mbedtls]}"
src="$(unpack mbedtls)"
# Thread-safe as Debian builds it (curl's threaded resolver, PSA for TLS 1.3); no TLS
# server or DTLS code: the agent is only ever a client over TCP.
(cd "$src"
  if grep -q '^    if (!mbedtls_ssl_sig_alg_is_supported(ssl, sig_alg)) {$' library/ssl_tls12_client.c; then
    mbedtls_patch | patch -p1 >/dev/null
  else
    tavrin_log "mbedtls: TLS 1.2 signature check changed upstream; RSA-PSS patch not applied"
  fi
  for opt in MBEDTLS_THREADING_C MBEDTLS_THREADING_PTHREAD; do python3 scripts/config.py set "$opt"; done
  for opt in MBEDTLS_SSL_SRV_C MBEDTLS_SSL_PROTO_DTLS MBEDTLS_SSL_DTLS_ANTI_REPLAY \
    MBEDTLS_SSL_DTLS_HELLO_VERIFY MBEDTLS_SSL_DTLS_CLIENT_PORT_REUSE \
    MBEDTLS_SSL_DTLS_CONNECTION_ID MBEDTLS_SSL_COOKIE_C; do
    python3 scripts/config.py unset "$opt"
  done)
cmake_lib "$src" "$build/mbedtls" -DENABLE_TESTING=OFF -DENABLE_PROGRAMS=OFF \
  -DUSE_STATIC_MBEDTLS_LIBRARY=ON -DUSE_SHARED_MBEDTLS_LIBRARY=OFF -DMBEDTLS_FATAL_WARNINGS=OFF \
  -DGEN_FILES=OFF
step_done

step "nghttp2 ${version[nghttp2]}"
src="$(unpack nghttp2)"
cmake_lib "$src" "$build/nghttp2" -DENABLE_LIB_ONLY=ON -DBUILD_STATIC_LIBS=ON \
  -DENABLE_DOC=OFF -DBUILD_TESTING=OFF -DENABLE_FAILMALLOC=OFF
step_done

step "json-c ${version[json-c]}"
src="$(unpack json-c)"
cmake_lib "$src" "$build/json-c" -DBUILD_STATIC_LIBS=ON -DBUILD_TESTING=OFF -DBUILD_APPS=OFF \
  -DDISABLE_WERROR=ON -DDISABLE_EXTRA_LIBS=ON
step_done

step "curl ${version[curl]}"
src="$(unpack curl)"
# Only what the agent uses: HTTP(S) through http/https/socks5 proxies, HTTP/2, gzip,
# Basic proxy auth, the threaded resolver, the multi interface and its wakeup.
curl_opts=(
  --host="$target" --build="$(dpkg-architecture -qDEB_BUILD_GNU_TYPE)" --prefix="$prefix"
  --disable-shared --enable-static --with-pic=no --disable-dependency-tracking
  --disable-debug --disable-curldebug --disable-werror
  --with-mbedtls="$prefix" --with-zlib="$prefix" --with-nghttp2="$prefix"
  --with-ca-bundle=/etc/ssl/certs/ca-certificates.crt --without-ca-path --without-ca-fallback
  --without-brotli --without-zstd --without-libpsl --without-libidn2 --without-librtmp
  --without-libssh2 --without-libssh --without-wolfssh --without-ngtcp2 --without-nghttp3
  --without-quiche --without-msh3 --without-libuv --without-gssapi --without-libgsasl
  --enable-http --enable-proxy --enable-ipv6 --enable-threaded-resolver --disable-ares
  --enable-socketpair --enable-basic-auth --enable-http-auth
  --disable-ftp --disable-file --disable-ldap --disable-ldaps --disable-rtsp --disable-dict
  --disable-telnet --disable-tftp --disable-pop3 --disable-imap --disable-smb --disable-smtp
  --disable-gopher --disable-mqtt --disable-ipfs --disable-websockets
  --disable-cookies --disable-netrc --disable-alt-svc --disable-hsts --disable-doh
  --disable-ntlm --disable-kerberos-auth --disable-negotiate-auth --disable-digest-auth
  --disable-bearer-auth --disable-aws --disable-tls-srp --disable-sspi --disable-unix-sockets
  --disable-mime --disable-form-api --disable-dateparse --disable-bindlocal
  --disable-get-easy-options --disable-headers-api --disable-progress-meter
  --disable-sha512-256 --disable-dnsshuffle --disable-ssls-export --disable-httpsrr
  --disable-ech --disable-manual --disable-docs --disable-libcurl-option
)
(cd "$src" && ./configure "${curl_opts[@]}" >"$build/curl.log" 2>&1 \
  && make -C lib -j"$jobs" >>"$build/curl.log" 2>&1 \
  && make -C lib install >>"$build/curl.log" 2>&1 \
  && make -C include install >>"$build/curl.log" 2>&1 \
  && make install-pkgconfigDATA install-binSCRIPTS >>"$build/curl.log" 2>&1) \
  || { tail -40 "$build/curl.log" >&2; exit 1; }
cp "$src/config.log" "$prefix/curl-config.log"
step_done

step "googletest $gtest_version"
cmake_lib /usr/src/googletest "$build/googletest" -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON
step_done

rm -rf "$prefix/share/man" "$prefix/share/doc" "$prefix"/lib/*.la
printf '%s\n' "$version_list" >"$prefix/.done"
rm -rf "$build"
tavrin_log "[$target] dependencies ready in $prefix"
printf '%s\n' "$prefix"
