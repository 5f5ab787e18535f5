#!/usr/bin/env bash
# Configures and builds the agent and its unit tests into build/.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-MinSizeRel}" ${CMAKE_ARGS:-} >/dev/null
cmake --build build -j"$(nproc)"
