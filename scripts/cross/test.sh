#!/usr/bin/env bash
# Builds the static musl agents (build.sh) and shows that they run where they ship:
#  - every target's unit tests: natively for x86_64, under qemu-user for the others;
#  - the whole integration suite against the stripped static x86_64 agent;
#  - the run-mode tests (marked "cross") against the MIPS and ARM agents under qemu-user,
#    and the HTTP client tests marked "cross_client" with their client driver.
#   test.sh [TARGET ...]    default: every target; extra pytest arguments in PYTEST_ARGS
set -euo pipefail
# shellcheck source=scripts/cross/common.sh
source "$(dirname "$0")/common.sh"
cd "$TAVRIN_CROSS_DIR/../.."

targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=("${TAVRIN_TARGETS[@]}")
bash "$TAVRIN_CROSS_DIR/build.sh" "${targets[@]}"

emulator() { # target -> qemu-user program, empty for this machine's own
  case "$1" in
    x86_64-*) echo "" ;;
    mipsel-*) echo qemu-mipsel-static ;;
    aarch64-*) echo qemu-aarch64-static ;;
  esac
}

pytest() {
  # shellcheck disable=SC2086 # PYTEST_ARGS: words on purpose
  /usr/bin/python3 -m pytest -q -p no:cacheprovider tests/integration ${PYTEST_ARGS:-} "$@"
}

for t in "${targets[@]}"; do
  qemu="$(emulator "$t")"
  echo "== $t: unit tests${qemu:+ under $qemu}"
  if [ -z "$qemu" ]; then
    "build-$t/unit_tests" --gtest_brief=1
  else
    TAVRIN_TEST_EMULATOR="$qemu" "$qemu" "build-$t/unit_tests" --gtest_brief=1
  fi
done

for t in "${targets[@]}"; do
  qemu="$(emulator "$t")"
  if [ -z "$qemu" ]; then
    echo "== $t: integration tests against the static agent"
    TAVRIN_BUILD_DIR="build-$t" TAVRIN_AGENT="build-$t/dist/tavrin-agent" pytest
  else
    echo "== $t: run-mode tests against the agent under $qemu"
    # The agent path the tests start: qemu runs the target's binary, and the
    # tunnel clients it starts are this machine's own programs.
    wrapper="build-$t/dist/tavrin-agent-$qemu"
    printf '#!/bin/sh\nexec %q %q "$@"\n' "$(command -v "$qemu")" "$PWD/build-$t/dist/tavrin-agent" >"$wrapper"
    chmod 755 "$wrapper"
    TAVRIN_AGENT="$wrapper" pytest -m cross
    echo "== $t: HTTP client tests against the client driver under $qemu"
    # The same client as the agent's, linked the same way: certificates checked
    # by address and by name, TLS 1.2, HTTP/2, every proxy kind, gzip.
    TAVRIN_BUILD_DIR="build-$t" TAVRIN_DRIVER_EMULATOR="$qemu" pytest -m cross_client
  fi
done
