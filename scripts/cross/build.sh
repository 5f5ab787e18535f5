#!/usr/bin/env bash
# Builds the static agent for musl targets: third-party libraries first (cached, see
# deps.sh), then build-<target>/ with the unit tests and the test drivers, and the
# stripped program that ships, build-<target>/dist/tavrin-agent.
#   build.sh [TARGET ...]    default: every target
# Several targets build side by side (logs in build-<target>/build.log): most of a
# cold build is configure scripts and compiler checks that use one core each.
set -euo pipefail
# shellcheck source=scripts/cross/common.sh
source "$(dirname "$0")/common.sh"
cd "$TAVRIN_CROSS_DIR/../.."

targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=("${TAVRIN_TARGETS[@]}")
for t in "${targets[@]}"; do tavrin_check_target "$t"; done

# Tools, toolchain and sources once, before the targets start side by side.
bash "$TAVRIN_CROSS_DIR/toolchain.sh" >/dev/null
bash "$TAVRIN_CROSS_DIR/deps.sh" --fetch

build_one() {
  local t="$1" out="build-$1" jobs prefix
  jobs="$(nproc)"
  prefix="$(bash "$TAVRIN_CROSS_DIR/deps.sh" "$t")"
  # CMake keeps what pkg-config said at the first configure: a build folder made
  # against other libraries starts over, or it would go on linking those.
  if [ -f "$out/CMakeCache.txt" ] \
    && ! grep -qxF "pkgcfg_lib_CURL_curl:FILEPATH=$prefix/lib/libcurl.a" "$out/CMakeCache.txt"; then
    rm -rf "$out/CMakeCache.txt" "$out/CMakeFiles"
  fi
  cmake -S . -B "$out" -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/zig-toolchain.cmake" -DTAVRIN_TARGET="$t" \
    -DTAVRIN_DEPS_PREFIX="$prefix" -DTAVRIN_WERROR=ON >/dev/null
  cmake --build "$out" -j"$jobs" >/dev/null
  mkdir -p "$out/dist"
  "$(bash "$TAVRIN_CROSS_DIR/toolchain.sh" "$t")/strip" -o "$out/dist/tavrin-agent" "$out/tavrin-agent"
  file -b "$out/dist/tavrin-agent" | grep -q 'statically linked' \
    || tavrin_die "$t: $out/dist/tavrin-agent is not statically linked"
}

pids=()
for t in "${targets[@]}"; do
  tavrin_log "building $t (log: build-$t/build.log)"
  mkdir -p "build-$t"
  build_one "$t" >"build-$t/build.log" 2>&1 &
  pids+=($!)
done
failed=()
for i in "${!targets[@]}"; do
  wait "${pids[i]}" || failed+=("${targets[i]}")
done
for t in "${failed[@]}"; do
  echo "---- build-$t/build.log (last lines)" >&2
  tail -40 "build-$t/build.log" >&2
done
[ ${#failed[@]} -eq 0 ] || tavrin_die "build failed for: ${failed[*]}"
over=()
for t in "${targets[@]}"; do
  size="$(stat -c %s "build-$t/dist/tavrin-agent")"
  max="$(tavrin_target_field "$t" max_bytes)"
  printf '%-20s %9d bytes (at most %9d)  build-%s/dist/tavrin-agent\n' "$t" "$size" "$max" "$t"
  [ "$size" -le "$max" ] || over+=("$t")
done
# The size a router's flash has room for (the targets file's max_bytes).
[ ${#over[@]} -eq 0 ] || tavrin_die "stripped program larger than its target allows: ${over[*]}"
