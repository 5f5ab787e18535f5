#!/usr/bin/env bash
# Cross-builds the agent for 64-bit Windows into build-windows/ (MinGW-w64 GCC,
# static dependencies from scripts/windows/deps.sh): tavrin-agent.exe, the unit
# tests (unit_tests.exe), the stand-in tunnel client (fake_frpc.exe), the
# service control helper of the service tests (service_control.exe) and the
# test drivers where they build. Extra arguments name the targets to build
# instead. BUILD_TYPE and CMAKE_ARGS as for scripts/build.sh;
# TAVRIN_WINDOWS_BUILD_DIR names another build folder under the project.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
# shellcheck source-path=SCRIPTDIR source=common.sh
. "$here/common.sh"
build=$root/${TAVRIN_WINDOWS_BUILD_DIR:-build-windows}
jobs="$(nproc)"

prefix=$(bash "$here/deps.sh")
# shellcheck disable=SC2086 # CMAKE_ARGS is a list of arguments
cmake -S "$root" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-toolchain.cmake" \
  -DTAVRIN_DEPS_PREFIX="$prefix" -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-MinSizeRel}" ${CMAKE_ARGS:-} >/dev/null

if [ $# -gt 0 ]; then
  targets=()
  for t in "$@"; do targets+=(--target "$t"); done
  cmake --build "$build" -j"$jobs" "${targets[@]}"
  exit 0
fi

cmake --build "$build" -j"$jobs" --target tavrin-agent unit_tests fake_frpc service_control
# The drivers serve the Linux integration suite; one that does not build for
# Windows is reported, not fatal.
for src in "$root"/tests/drivers/*.cpp; do
  name=$(basename "$src" .cpp)
  if ! cmake --build "$build" -j"$jobs" --target "$name" >"$build/$name.build.log" 2>&1; then
    tavrin_log "driver $name does not build for Windows (see $build/$name.build.log)"
  fi
done
tavrin_log "built $(cd "$build" && printf '%s ' ./*.exe)"
