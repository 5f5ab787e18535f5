#!/usr/bin/env bash
# Installs what building, testing and the demo need (Debian packages).
set -euo pipefail

packages=(
  build-essential cmake pkg-config
  libcurl4-openssl-dev libjson-c-dev
  libgtest-dev libgmock-dev
  python3 python3-pytest
  openssl ca-certificates iproute2 procps
  tinyproxy microsocks stunnel4 nginx-light strace
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "bootstrap: installing ${missing[*]}"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  # Another installer may hold the package lock for a while: wait for it.
  $sudo apt-get -o DPkg::Lock::Timeout=600 update
  DEBIAN_FRONTEND=noninteractive $sudo apt-get -o DPkg::Lock::Timeout=600 install -y --no-install-recommends "${missing[@]}"
fi
