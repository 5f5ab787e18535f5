# Shared settings and helpers for the static musl cross builds (sourced, not run).
# shellcheck shell=bash disable=SC2034

TAVRIN_CACHE="${TAVRIN_CACHE:-/var/cache/tavrin}"
TAVRIN_ZIG_VERSION=0.11.0
TAVRIN_ZIG_HOME="$TAVRIN_CACHE/zig-$TAVRIN_ZIG_VERSION"
TAVRIN_CROSS_DIR="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
TAVRIN_TARGETS_FILE="$TAVRIN_CROSS_DIR/targets.tsv"
# The targets' triples, in the targets file's order.
mapfile -t TAVRIN_TARGETS < <(awk -F '\t' '!/^#/ && NF && $1 != "triple" { print $1 }' "$TAVRIN_TARGETS_FILE")

# shellcheck source=scripts/lib/common.sh
source "$TAVRIN_CROSS_DIR/../lib/common.sh"
tavrin_log_prefix=cross

tavrin_check_target() {
  local t
  for t in "${TAVRIN_TARGETS[@]}"; do
    [ "$1" = "$t" ] && return 0
  done
  tavrin_die "unknown target '$1' (one of: ${TAVRIN_TARGETS[*]})"
}

# One fact of a target from the targets file (its column's name, as in the header
# line), "-" printed as nothing: tavrin_target_field mips-linux-musl qemu_cpu
tavrin_target_field() {
  awk -F '\t' -v t="$1" -v col="$2" '
    /^#/ || !NF { next }
    $1 == "triple" { for (i = 1; i <= NF; i++) if ($i == col) c = i; next }
    $1 == t { if (!c) exit 2; print ($c == "-" ? "" : $c); found = 1; exit }
    END { if (!found) exit 1 }' "$TAVRIN_TARGETS_FILE" \
    || tavrin_die "no $2 of target $1 in $TAVRIN_TARGETS_FILE"
}

# The target's qemu-user command line, for this machine's own programs nothing:
# the program, and its CPU model when the row names one.
tavrin_target_emulator() {
  local qemu cpu
  qemu="$(tavrin_target_field "$1" qemu)"
  cpu="$(tavrin_target_field "$1" qemu_cpu)"
  [ -z "$qemu" ] || printf '%s%s\n' "$qemu" "${cpu:+ -cpu $cpu}"
}

# toolchain.sh's name for tavrin_need_debs (its contents key the library cache).
tavrin_need_packages() { tavrin_need_debs "$@"; }

# shellcheck source=scripts/lib/cached_build.sh
source "$TAVRIN_CROSS_DIR/../lib/cached_build.sh"
# shellcheck source=scripts/lib/deb_sources.sh
source "$TAVRIN_CROSS_DIR/../lib/deb_sources.sh"

# Newest version of a source package known to apt.
tavrin_src_version() {
  local v best=""
  while read -r v; do
    if [ -z "$best" ] || dpkg --compare-versions "$v" gt "$best"; then best="$v"; fi
  done < <(apt-cache showsrc --only-source "$1" 2>/dev/null | sed -n 's/^Version: //p')
  [ -n "$best" ] || tavrin_die "no source package $1 known to apt"
  printf '%s\n' "$best"
}
