#!/usr/bin/env bash
# Installs what the tests need, builds, then runs the unit tests (also under
# AddressSanitizer and UndefinedBehaviorSanitizer), the packaging tests, the
# integration tests, the concurrency tests under ThreadSanitizer, a brief run
# of every fuzz target, the Windows build with its tests under Wine, and the
# static router builds with their tests (natively and under qemu) and the
# OpenWrt packages made from them, read back and their maintainer scripts run.
# Extra arguments go to pytest. TAVRIN_SANITIZE_TESTS=0 skips the sanitizer
# runs, TAVRIN_FUZZ_SECONDS=0 the fuzzing, TAVRIN_WINDOWS_TESTS=0 the Windows
# part, TAVRIN_CROSS_TESTS=0 the router builds, TAVRIN_PREBUILD=0 the early
# background build of the router builds' libraries.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=scripts/lib/common.sh
. scripts/lib/common.sh
bash scripts/bootstrap.sh

# On a fresh machine most of the time goes to the router builds' libraries
# (scripts/cross/deps.sh, one build per target), which need the CPU, while most of the
# stages before them wait on events. So they are built in the background, at the
# lowest priority, from here on, once their tools and sources are in place (all
# that uses apt happens first, in line). The router stage takes them from the
# cache; a target still being built holds its lock, and the stage waits for it.
# A failed background build is built again in line. Cached ones take no time.
# TAVRIN_PREBUILD=0 builds them in line only.
if [ "${TAVRIN_CROSS_TESTS:-1}" != 0 ] && [ "${TAVRIN_PREBUILD:-1}" != 0 ]; then
  bash scripts/cross/toolchain.sh >/dev/null
  bash scripts/cross/deps.sh --fetch
  # Every target of scripts/cross/targets.tsv.
  read -r -a router_targets < <(bash -c 'source scripts/cross/common.sh && echo "${TAVRIN_TARGETS[*]}"')
  mkdir -p build-prebuild
  prebuild_log=$PWD/build-prebuild/cross-deps.log
  # A process group of its own (job control), to end it as a whole; not a
  # session of its own: the scheduler's autogroups would share the CPU between
  # sessions evenly, whatever the nice value.
  set -m
  # shellcheck disable=SC2016 # "$@" is the inner shell's
  nice -n 19 bash -c 'for t in "$@"; do bash scripts/cross/deps.sh "$t" >/dev/null & done; wait' \
    prebuild "${router_targets[@]}" >"$prebuild_log" 2>&1 &
  prebuild_pid=$!
  set +m
  # Whatever way this script ends, a build still running ends with it.
  trap 'kill -- -"$prebuild_pid" 2>/dev/null || true' EXIT
  echo "== router libraries: building in the background if not cached (log: $prebuild_log)"
fi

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

echo "== integration tests, $(tavrin_test_workers) side by side"
tavrin_pytest tests/integration "$@"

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
  echo "== OpenWrt packages (.ipk and .apk) from the static builds: contents, scripts, reproducibility"
  bash scripts/packaging/openwrt_packages.sh
  /usr/bin/python3 -m pytest -q -p no:cacheprovider tests/packaging/packages
fi
