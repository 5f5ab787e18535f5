#!/usr/bin/env bash
# Configures and builds into build/: everything, or only the targets named
# (e.g. `scripts/build.sh tavrin-agent`).
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck disable=SC2086 # CMAKE_ARGS is a list of arguments
cmake -S . -B build -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-MinSizeRel}" ${CMAKE_ARGS:-} >/dev/null
targets=()
for t in "$@"; do targets+=(--target "$t"); done
cmake --build build -j"$(nproc)" "${targets[@]}"
