#!/usr/bin/env bash
# Builds the static musl agents (build.sh) and shows that they run where they ship:
#  - every target's unit tests: natively for x86_64, under qemu-user for the others, as
#    the weakest CPU of the routers each serves (the targets file's qemu_cpu), and where
#    qemu has no such CPU, the disassembly checked for what it lacks (insn_check.sh);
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

pytest() {
  # shellcheck disable=SC2086 # PYTEST_ARGS: words on purpose
  tavrin_pytest tests/integration ${PYTEST_ARGS:-} "$@"
}

# Each foreign program runs under qemu-user as the weakest CPU of the routers it serves
# (the targets file's qemu and qemu_cpu): an instruction such a router lacks fails here.
# build-<target>/dist/emulator runs a program that way.
for t in "${targets[@]}"; do
  qemu="$(tavrin_target_emulator "$t")"
  [ -n "$qemu" ] || continue
  read -r -a words <<<"$qemu"
  words[0]="$(command -v "${words[0]}")" || tavrin_die "$t: ${qemu%% *} is not installed"
  printf '#!/bin/sh\nexec %s "$@"\n' "${words[*]@Q}" >"build-$t/dist/emulator"
  chmod 755 "build-$t/dist/emulator"
done

# Where qemu has no CPU model without them, the instructions the weakest router lacks
# are looked for in the disassembly (the targets file's forbidden).
for t in "${targets[@]}"; do
  forbidden="$(tavrin_target_field "$t" forbidden)"
  [ -n "$forbidden" ] || continue
  echo "== $t: no instruction of: $forbidden"
  bash "$TAVRIN_CROSS_DIR/insn_check.sh" --probe "$t"
  for program in tavrin-agent unit_tests; do
    bash "$TAVRIN_CROSS_DIR/insn_check.sh" "$t" "build-$t/$program"
  done
done

for t in "${targets[@]}"; do
  qemu="$(tavrin_target_emulator "$t")"
  echo "== $t: unit tests${qemu:+ under $qemu}"
  if [ -z "$qemu" ]; then
    "build-$t/unit_tests" --gtest_brief=1
  else
    TAVRIN_TEST_EMULATOR="$qemu" "build-$t/dist/emulator" "build-$t/unit_tests" --gtest_brief=1
  fi
done

for t in "${targets[@]}"; do
  qemu="$(tavrin_target_emulator "$t")"
  if [ -z "$qemu" ]; then
    echo "== $t: integration tests against the static agent"
    TAVRIN_BUILD_DIR="build-$t" TAVRIN_AGENT="build-$t/dist/tavrin-agent" pytest
  else
    echo "== $t: run-mode tests against the agent under $qemu"
    # The agent path the tests start: qemu runs the target's binary, and the
    # tunnel clients it starts are this machine's own programs.
    wrapper="build-$t/dist/tavrin-agent-emulated"
    printf '#!/bin/sh\nexec %q %q "$@"\n' "$PWD/build-$t/dist/emulator" "$PWD/build-$t/dist/tavrin-agent" >"$wrapper"
    chmod 755 "$wrapper"
    TAVRIN_AGENT="$wrapper" pytest -m cross
    echo "== $t: HTTP client tests against the client driver under $qemu"
    # The same client as the agent's, linked the same way: certificates checked
    # by address and by name, TLS 1.2, HTTP/2, every proxy kind, gzip.
    TAVRIN_BUILD_DIR="build-$t" TAVRIN_DRIVER_EMULATOR="$PWD/build-$t/dist/emulator" pytest -m cross_client
  fi
done
