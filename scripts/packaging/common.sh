# Shared settings for the OpenWrt package scripts (sourced, not run). The cache and
# the content hash are the cross builds' own; logging and the apt helpers come with
# them from scripts/lib/common.sh.
# shellcheck shell=bash disable=SC2034

# shellcheck source=scripts/cross/common.sh
source "$(dirname "${BASH_SOURCE[0]}")/../cross/common.sh"

TAVRIN_PACKAGING_DIR="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
TAVRIN_ROOT="$(cd "$TAVRIN_PACKAGING_DIR/../.." && pwd)"

tavrin_log_prefix=packaging
