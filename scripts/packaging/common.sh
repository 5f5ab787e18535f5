# Shared settings for the OpenWrt package scripts (sourced, not run). The cache, the
# apt helpers and the content hash are the cross builds' own.
# shellcheck shell=bash disable=SC2034

# shellcheck source=scripts/cross/common.sh
source "$(dirname "${BASH_SOURCE[0]}")/../cross/common.sh"

TAVRIN_PACKAGING_DIR="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
TAVRIN_ROOT="$(cd "$TAVRIN_PACKAGING_DIR/../.." && pwd)"
# Source snapshots of OpenWrt's tools, beside the project checkout.
TAVRIN_OPENWRT_SOURCES="${TAVRIN_OPENWRT_SOURCES:-$TAVRIN_ROOT/../shared/third_party/openwrt}"

tavrin_log() { echo "packaging: $*" >&2; }
tavrin_die() { echo "packaging: error: $*" >&2; exit 1; }

# The source archive NAME-*.tar.gz (exactly one) in the snapshot folder.
tavrin_openwrt_source() {
  local found=("$TAVRIN_OPENWRT_SOURCES/$1"-*.tar.gz)
  if [ ${#found[@]} -ne 1 ] || [ ! -f "${found[0]}" ]; then
    tavrin_die "expected one $1-*.tar.gz in $TAVRIN_OPENWRT_SOURCES"
  fi
  printf '%s\n' "${found[0]}"
}

# Runs a build step with its output in LOG; on failure shows the end of the log.
tavrin_logged() {
  local log="$1"
  shift
  if ! "$@" >>"$log" 2>&1; then
    tail -40 "$log" >&2
    tavrin_die "failed: $* (log: $log)"
  fi
}
