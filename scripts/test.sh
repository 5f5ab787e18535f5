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
# background build of the router programs and their libraries;
# TAVRIN_TEST_WORKERS sets how many integration tests run side by side
# (scripts/lib/common.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=scripts/lib/common.sh
. scripts/lib/common.sh
bash scripts/bootstrap.sh

# The router builds (scripts/cross/build.sh: the libraries of each target, built
# once into the cache by scripts/cross/deps.sh, then each target's programs) need
# the CPU, while most of the stages before them wait on events. So they are built
# in the background, at the lowest priority, from here on, once their tools and
# sources are in place (all that uses apt happens first, in line). The router
# stage waits for that build to end, then runs scripts/cross/build.sh in line
# again: what the background build made is up to date and takes no time, what
# it failed to make is built again in line (a target's libraries that are still
# being built by another run hold their lock, and the build waits for it).
# TAVRIN_PREBUILD=0 builds them in line only.
prebuild_pid=""
if [ "${TAVRIN_CROSS_TESTS:-1}" != 0 ] && [ "${TAVRIN_PREBUILD:-1}" != 0 ]; then
  bash scripts/cross/toolchain.sh >/dev/null
  bash scripts/cross/deps.sh --fetch
  mkdir -p build-prebuild
  prebuild_log=$PWD/build-prebuild/cross-build.log
  # A process group of its own (job control), to end it as a whole; not a
  # session of its own: the scheduler's autogroups would share the CPU between
  # sessions evenly, whatever the nice value.
  set -m
  nice -n 19 bash scripts/cross/build.sh >"$prebuild_log" 2>&1 &
  prebuild_pid=$!
  set +m
  # Whatever way this script ends, a build still running ends with it (held
  # or not).
  # Both kills fail once the build has ended; under errexit a failing command
  # of the trap would end the script with its status, so they go as one list.
  trap '{ kill -- -"$prebuild_pid"; kill -CONT -- -"$prebuild_pid"; } 2>/dev/null || true' EXIT
  echo "== router builds: in the background (log: $prebuild_log)"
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
  # Wine starts its programs late when the machine is busy, and then says so
  # on their standard error or fails to start a child: the background build is
  # held (stopped, then continued where it was) while the Windows part runs.
  [ -z "$prebuild_pid" ] || kill -STOP -- -"$prebuild_pid" 2>/dev/null || true
  windows_status=0
  bash scripts/windows/test.sh || windows_status=$?
  [ -z "$prebuild_pid" ] || kill -CONT -- -"$prebuild_pid" 2>/dev/null || true
  [ "$windows_status" -eq 0 ] || exit "$windows_status"
fi

if [ "${TAVRIN_CROSS_TESTS:-1}" != 0 ]; then
  if [ -n "$prebuild_pid" ]; then
    started=$SECONDS
    if wait "$prebuild_pid"; then
      echo "== router builds: waited $((SECONDS - started)) s for the background build"
    else
      echo "== router builds: the background build failed (log: $prebuild_log); built again in line"
    fi
  fi
  echo "== static musl builds for routers: unit tests natively and under qemu, integration tests"
  bash scripts/cross/test.sh
  echo "== OpenWrt packages (.ipk and .apk) from the static builds: contents, scripts, reproducibility"
  bash scripts/packaging/openwrt_packages.sh
  /usr/bin/python3 -m pytest -q -p no:cacheprovider tests/packaging/packages
fi
