#!/usr/bin/env bash
# Installs what building, testing and the demo need (Debian packages).
set -euo pipefail
# shellcheck source=scripts/lib/common.sh
. "$(dirname "$0")/lib/common.sh"
tavrin_log_prefix=bootstrap

packages=(
  build-essential cmake pkg-config
  libcurl4-openssl-dev libssl-dev libjson-c-dev
  libgtest-dev libgmock-dev
  python3 python3-pytest python3-pytest-xdist
  openssl ca-certificates iproute2 procps
  tinyproxy microsocks stunnel4 nginx-light strace
)
tavrin_need_debs "${packages[@]}"
