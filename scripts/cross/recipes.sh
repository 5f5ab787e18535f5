# The build steps of deps.sh (sourced by it, not run): what the libraries are made
# of. The cache key covers this file, not the driver around it.
# shellcheck shell=bash
# Set by deps.sh: target prefix build bin toolchain_file sources jobs version[] gtest_version
# (build is the cached build's work folder).
# shellcheck disable=SC2154

export CC="$bin/cc" CXX="$bin/c++" AR="$bin/ar" RANLIB="$bin/ranlib" STRIP="$bin/strip"
# The autoconf builds take the flags the toolchain file sets for the CMake ones. No
# unwind tables in C code: nothing unwinds through it (nothing of the agent's
# throws), and they would be a tenth of the binary. Link-time optimisation: the
# libraries are compiled to LLVM bitcode, and the agent's link optimises them with
# its own code (what the agent never reaches goes, across library lines too).
c_extra="-fno-unwind-tables -fno-asynchronous-unwind-tables -flto"
export CFLAGS="-Os -ffunction-sections -fdata-sections $c_extra"
export PKG_CONFIG_LIBDIR="$prefix/lib/pkgconfig" PKG_CONFIG_PATH=""
unset PKG_CONFIG_SYSROOT_DIR

step() { tavrin_step "[$target] $1"; }
step_done() { tavrin_step_done; }

unpack() { # package -> source tree path (Debian patches applied)
  local dir="$build/src-$1"
  dpkg-source --no-check -x "$sources/$(dsc_name "$1" "${version[$1]}")" "$dir" >/dev/null
  printf '%s\n' "$dir"
}

cmake_lib() { # source dir, build dir, extra args...
  local src="$1" out="$2"
  shift 2
  tavrin_logged "$out.log" env -u CFLAGS cmake -S "$src" -B "$out" -G "Unix Makefiles" \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain_file" -DTAVRIN_TARGET="$target" \
    -DTAVRIN_DEPS_PREFIX="$prefix" -DCMAKE_BUILD_TYPE=MinSizeRel \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib \
    -DCMAKE_C_FLAGS="$c_extra" -DBUILD_SHARED_LIBS=OFF "$@"
  tavrin_logged "$out.log" cmake --build "$out" -j"$jobs"
  tavrin_logged "$out.log" cmake --install "$out"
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
(cd "$src" && tavrin_logged "$build/zlib.log" env CHOST="$target" ./configure --static --prefix="$prefix" \
  && tavrin_logged "$build/zlib.log" make -j"$jobs" libz.a && tavrin_logged "$build/zlib.log" make install) \
  || exit 1
step_done

step "mbedtls ${version[mbedtls]}"
src="$(unpack mbedtls)"
# Thread-safe as Debian builds it (curl's threaded resolver, PSA for TLS 1.3); no TLS
# server or DTLS code: the agent is only ever a client over TCP.
(cd "$src" || exit 1
  if grep -q '^    if (!mbedtls_ssl_sig_alg_is_supported(ssl, sig_alg)) {$' library/ssl_tls12_client.c; then
    mbedtls_patch | patch -p1 >/dev/null
  else
    tavrin_log "mbedtls: TLS 1.2 signature check changed upstream; RSA-PSS patch not applied"
  fi
  # The AES tables as constants, a quarter of their size: 2.3 KB of read-only data
  # in place of 8 KB built into writable memory at the first handshake. SHA-256 and
  # SHA-512 (SHA-384) in their smaller forms: they hash a handshake, not the records.
  # The trusted roots come from the agent's own lookup, by issuer, during each
  # verification (a callback), rather than from a chain parsed ahead of the handshake.
  for opt in MBEDTLS_THREADING_C MBEDTLS_THREADING_PTHREAD MBEDTLS_AES_ROM_TABLES \
    MBEDTLS_AES_FEWER_TABLES MBEDTLS_SHA256_SMALLER MBEDTLS_SHA512_SMALLER \
    MBEDTLS_X509_TRUSTED_CERTIFICATE_CALLBACK; do
    python3 scripts/config.py set "$opt"
  done
  # What the agent sends is small (a request's headers, a JSON body of a few KB split
  # into records as needed, a ClientHello): a 4 KiB outgoing record buffer in place of
  # 16 KiB, held by every kept connection. The incoming one stays 16 KiB, the largest
  # record a server may send (no maximum fragment length is negotiated).
  python3 scripts/config.py set MBEDTLS_SSL_OUT_CONTENT_LEN 4096
  # Without the deprecated curve list, a handshake takes its key-exchange groups
  # from its configuration when it starts, not when its context was set up: the
  # agent's order, set in libcurl's TLS hook (after that set-up), then holds.
  python3 scripts/config.py set MBEDTLS_DEPRECATED_REMOVED
  # A client of today's HTTPS servers: TLS 1.2 and 1.3 with ECDHE (or RSA) and
  # AES-GCM, AES-CBC or ChaCha20-Poly1305, the NIST curves, X25519 and X448. Out:
  # the server side, DTLS, debug messages, pre-shared keys, finite-field and static
  # ECDH key exchanges, legacy ciphers and curves, renegotiation, certificate writing, deterministic signing
  # (the client signs nothing), MD5 (no TLS 1.2 or 1.3 suite uses it), revocation
  # lists (the agent gives none).
  for opt in MBEDTLS_SSL_SRV_C MBEDTLS_SSL_PROTO_DTLS MBEDTLS_SSL_DTLS_ANTI_REPLAY \
    MBEDTLS_SSL_DTLS_HELLO_VERIFY MBEDTLS_SSL_DTLS_CLIENT_PORT_REUSE \
    MBEDTLS_SSL_DTLS_CONNECTION_ID MBEDTLS_SSL_COOKIE_C MBEDTLS_SSL_TICKET_C MBEDTLS_SSL_CACHE_C \
    MBEDTLS_DEBUG_C MBEDTLS_SELF_TEST MBEDTLS_VERSION_FEATURES MBEDTLS_TIMING_C \
    MBEDTLS_SSL_CONTEXT_SERIALIZATION MBEDTLS_SSL_RENEGOTIATION MBEDTLS_SSL_MAX_FRAGMENT_LENGTH \
    MBEDTLS_SSL_KEYING_MATERIAL_EXPORT MBEDTLS_SSL_TLS1_3_KEY_EXCHANGE_MODE_PSK_ENABLED \
    MBEDTLS_KEY_EXCHANGE_PSK_ENABLED MBEDTLS_KEY_EXCHANGE_DHE_PSK_ENABLED \
    MBEDTLS_KEY_EXCHANGE_ECDHE_PSK_ENABLED MBEDTLS_KEY_EXCHANGE_RSA_PSK_ENABLED \
    MBEDTLS_KEY_EXCHANGE_DHE_RSA_ENABLED MBEDTLS_KEY_EXCHANGE_ECDH_ECDSA_ENABLED \
    MBEDTLS_KEY_EXCHANGE_ECDH_RSA_ENABLED MBEDTLS_DHM_C MBEDTLS_GENPRIME \
    MBEDTLS_CAMELLIA_C MBEDTLS_ARIA_C MBEDTLS_DES_C MBEDTLS_CCM_C MBEDTLS_CMAC_C MBEDTLS_NIST_KW_C \
    MBEDTLS_RIPEMD160_C MBEDTLS_SHA3_C MBEDTLS_LMS_C MBEDTLS_ECJPAKE_C \
    MBEDTLS_CIPHER_MODE_CFB MBEDTLS_CIPHER_MODE_OFB MBEDTLS_CIPHER_MODE_XTS \
    MBEDTLS_CIPHER_PADDING_ONE_AND_ZEROS MBEDTLS_CIPHER_PADDING_ZEROS_AND_LEN \
    MBEDTLS_CIPHER_PADDING_ZEROS MBEDTLS_ECP_DP_SECP192R1_ENABLED MBEDTLS_ECP_DP_SECP224R1_ENABLED \
    MBEDTLS_ECP_DP_SECP192K1_ENABLED MBEDTLS_ECP_DP_SECP224K1_ENABLED \
    MBEDTLS_ECP_DP_SECP256K1_ENABLED MBEDTLS_ECP_DP_BP256R1_ENABLED \
    MBEDTLS_ECP_DP_BP384R1_ENABLED MBEDTLS_ECP_DP_BP512R1_ENABLED \
    MBEDTLS_PKCS5_C MBEDTLS_PKCS7_C MBEDTLS_PKCS12_C MBEDTLS_PEM_WRITE_C MBEDTLS_X509_CREATE_C \
    MBEDTLS_X509_CRT_WRITE_C MBEDTLS_X509_CSR_WRITE_C MBEDTLS_X509_CSR_PARSE_C \
    MBEDTLS_PK_RSA_ALT_SUPPORT MBEDTLS_PSA_CRYPTO_STORAGE_C MBEDTLS_PSA_ITS_FILE_C \
    MBEDTLS_ECDSA_DETERMINISTIC MBEDTLS_MD5_C MBEDTLS_X509_CRL_PARSE_C; do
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
  --disable-verbose
)
# Only the library: "make -C lib" would build it twice, the second time for curl's
# own unit tests.
# No informational trace text (the agent reads only the header and data trace,
# which stays); the reason texts of curl_easy_strerror and its kin stay too, since
# the agent's errors quote them.
sed -i 's/^#ifndef CURL_DISABLE_VERBOSE_STRINGS$/#if 1/; s/^#ifdef CURL_DISABLE_VERBOSE_STRINGS$/#if 0/' \
  "$src/lib/strerror.c"
(cd "$src" && tavrin_logged "$build/curl.log" ./configure "${curl_opts[@]}" \
  && tavrin_logged "$build/curl.log" make -C lib -j"$jobs" libcurl.la \
  && tavrin_logged "$build/curl.log" make -C lib install-libLTLIBRARIES \
  && tavrin_logged "$build/curl.log" make -C include install \
  && tavrin_logged "$build/curl.log" make install-pkgconfigDATA install-binSCRIPTS) \
  || exit 1
cp "$src/config.log" "$prefix/curl-config.log"
step_done

step "googletest $gtest_version"
cmake_lib /usr/src/googletest "$build/googletest" -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON
step_done
