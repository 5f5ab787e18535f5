# Shared settings and helpers for the static musl cross builds (sourced, not run).
# shellcheck shell=bash disable=SC2034

TAVRIN_CACHE="${TAVRIN_CACHE:-/var/cache/tavrin}"
TAVRIN_ZIG_VERSION=0.11.0
TAVRIN_ZIG_HOME="$TAVRIN_CACHE/zig-$TAVRIN_ZIG_VERSION"
TAVRIN_CROSS_DIR="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
TAVRIN_TARGETS=(x86_64-linux-musl mipsel-linux-musl aarch64-linux-musl)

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

# toolchain.sh's name for tavrin_need_debs (its contents key the library cache).
tavrin_need_packages() { tavrin_need_debs "$@"; }

# shellcheck source=scripts/lib/cached_build.sh
source "$TAVRIN_CROSS_DIR/../lib/cached_build.sh"
# shellcheck source=scripts/lib/deb_sources.sh
source "$TAVRIN_CROSS_DIR/../lib/deb_sources.sh"

# deb-src entries for this release and the next (mbedTLS 3.6, curl 8), derived from the
# machine's own deb822 sources so they use the same mirrors and keys.
TAVRIN_SRC_SUITE=trixie
TAVRIN_SRC_LIST=/etc/apt/sources.list.d/tavrin-deb-src.sources

tavrin_ensure_deb_src() {
  local base=/etc/apt/sources.list.d/debian.sources want
  [ -f "$base" ] || tavrin_die "$base not found: cannot derive deb-src entries"
  want="$(awk -v suite="$TAVRIN_SRC_SUITE" '
    /^[[:space:]]*#/ { next }
    /^[[:space:]]*$/ { if (uris != "") emit(); next }
    /^URIs:/ { uris = $0 }
    /^Suites:/ {
      suites = $0
      for (i = 2; i <= NF; i++) { s = $i; sub(/^[a-z]+/, suite, s); if (s != $i) suites = suites " " s }
    }
    /^Components:/ { comps = $0 }
    /^Signed-By:/ { signed = $0 }
    END { if (uris != "") emit() }
    function emit() {
      if (printed) print ""
      print "Types: deb-src"; print uris; print suites; print comps; if (signed != "") print signed
      printed = 1; uris = ""; suites = ""; comps = ""; signed = ""
    }' "$base")"
  if [ "$(cat "$TAVRIN_SRC_LIST" 2>/dev/null)" != "$want" ]; then
    tavrin_log "adding deb-src entries ($TAVRIN_SRC_LIST)"
    printf '%s\n' "$want" | tavrin_sudo tee "$TAVRIN_SRC_LIST" >/dev/null
  fi
  # The stamp says the package lists were read with these entries in place.
  if [ "$(cat "$TAVRIN_CACHE/deb-src.stamp" 2>/dev/null)" != "$want" ]; then
    tavrin_apt_update_again
    mkdir -p "$TAVRIN_CACHE"
    printf '%s\n' "$want" >"$TAVRIN_CACHE/deb-src.stamp"
  fi
}

# Newest version of a source package known to apt.
tavrin_src_version() {
  local v best=""
  while read -r v; do
    if [ -z "$best" ] || dpkg --compare-versions "$v" gt "$best"; then best="$v"; fi
  done < <(apt-cache showsrc --only-source "$1" 2>/dev/null | sed -n 's/^Version: //p')
  [ -n "$best" ] || tavrin_die "no source package $1 known to apt"
  printf '%s\n' "$best"
}
