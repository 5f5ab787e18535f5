#!/usr/bin/env bash
# Installs what the tests need, builds, then runs the unit tests (also under
# AddressSanitizer and UndefinedBehaviorSanitizer), the packaging tests, the
# integration tests, the concurrency tests under ThreadSanitizer, a brief run
# of every fuzz target, the Windows build with its tests under Wine, and the
# static router builds with their tests (natively and under qemu) and the
# OpenWrt packages made from them, installed with OpenWrt's opkg and apk.
# Extra arguments go to pytest. TAVRIN_SANITIZE_TESTS=0 skips the sanitizer
# runs, TAVRIN_FUZZ_SECONDS=0 the fuzzing, TAVRIN_WINDOWS_TESTS=0 the Windows
# part, TAVRIN_CROSS_TESTS=0 the router builds.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/bootstrap.sh

echo "== layer check"
/usr/bin/python3 scripts/check_layers.py

# The Debian build is the reference: every warning of the strict set fails it.
CMAKE_ARGS="-DTAVRIN_WERROR=ON ${CMAKE_ARGS:-}" bash scripts/build.sh

echo "== unit tests"
./build/unit_tests --gtest_brief=1

echo "== packaging tests (OpenWrt init script, systemd unit)"
bash tests/packaging/run.sh

if [ "${TAVRIN_SANITIZE_TESTS:-1}" != 0 ]; then
  echo "== unit tests under AddressSanitizer and UndefinedBehaviorSanitizer"
  cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=Debug -DTAVRIN_SANITIZE=ON >/dev/null
  cmake --build build-sanitize -j"$(nproc)" --target unit_tests >/dev/null
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    ./build-sanitize/unit_tests --gtest_brief=1
fi

echo "== integration tests"
# Debian's python3 carries python3-pytest; a python3 earlier on PATH may not.
/usr/bin/python3 -m pytest -q -p no:cacheprovider tests/integration "$@"

if [ "${TAVRIN_SANITIZE_TESTS:-1}" != 0 ]; then
  echo "== concurrency tests under ThreadSanitizer"
  bash scripts/tsan.sh
fi

if [ "${TAVRIN_FUZZ_SECONDS:-5}" != 0 ]; then
  echo "== fuzz targets, ${TAVRIN_FUZZ_SECONDS:-5} s each"
  bash scripts/fuzz.sh "${TAVRIN_FUZZ_SECONDS:-5}"
fi

if [ "${TAVRIN_WINDOWS_TESTS:-1}" != 0 ]; then
  echo "== Windows build and its tests under Wine"
  bash scripts/windows/test.sh
fi

if [ "${TAVRIN_CROSS_TESTS:-1}" != 0 ]; then
  echo "== static musl builds for routers: unit tests natively and under qemu, integration tests"
  bash scripts/cross/test.sh
  echo "== OpenWrt packages (.ipk and .apk) from the static builds, under the real opkg and apk"
  bash scripts/packaging/openwrt_packages.sh
  bash tests/packaging/packages/test_packages.sh
fi
