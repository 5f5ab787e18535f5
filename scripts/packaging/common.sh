# Shared settings for the OpenWrt package scripts (sourced, not run). The cache, the
# apt helpers and the content hash are the cross builds' own.
# shellcheck shell=bash disable=SC2034

# shellcheck source=scripts/cross/common.sh
source "$(dirname "${BASH_SOURCE[0]}")/../cross/common.sh"

TAVRIN_PACKAGING_DIR="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
TAVRIN_ROOT="$(cd "$TAVRIN_PACKAGING_DIR/../.." && pwd)"

tavrin_log() { echo "packaging: $*" >&2; }
tavrin_die() { echo "packaging: error: $*" >&2; exit 1; }
