# Which Debian source versions the third-party libraries are built from, and where
# apt finds them: shared by the router and the Windows builds (sourced, not run).
# shellcheck shell=bash
#
# zlib and json-c are the versions behind the binary packages this release ships
# (what the Debian build links); curl 8 and mbedTLS 3.6 come from the next release
# (scripts/cross/deps.sh picks them).

# shellcheck source=scripts/lib/common.sh
. "$(dirname "${BASH_SOURCE[0]}")/common.sh"

# The source versions behind the candidates of binary packages, one
# "binary source-version" line each (libcurl4 7.88.1-10+deb12u15): the sources
# match what Debian ships here, even when deb-src entries of a later release are
# configured too. One apt-cache call: it is slow on a busy machine.
tavrin_source_versions() {
  apt-cache show --no-all-versions "$@" | awk '
    /^Package:/ { p = $2; v = ""; s = "" }
    /^Version:/ { v = $2 }
    /^Source:/ && $3 != "" { s = $3; gsub(/[()]/, "", s) }
    /^$/ && p != "" { print p, (s != "" ? s : v); p = "" }
    END { if (p != "") print p, (s != "" ? s : v) }'
}

# deb-src entries for this release and the next (mbedTLS 3.6, curl 8), derived from the
# machine's own deb822 sources so they use the same mirrors and keys (no archive host
# is named here); apt-get update once the package lists were not read with them yet.
TAVRIN_SRC_SUITE=trixie
TAVRIN_SRC_LIST=/etc/apt/sources.list.d/tavrin-deb-src.sources

tavrin_ensure_deb_src() {
  local base=/etc/apt/sources.list.d/debian.sources want cache=${TAVRIN_CACHE:-/var/cache/tavrin}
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
  if [ "$(cat "$cache/deb-src.stamp" 2>/dev/null)" != "$want" ]; then
    tavrin_apt_update_again
    mkdir -p "$cache"
    printf '%s\n' "$want" >"$cache/deb-src.stamp"
  fi
}

# Those entries, until apt knows source package $1 at version $2 (the package lists
# read once more if they still lack it).
tavrin_need_deb_src() {
  tavrin_deb_src_knows "$1" "$2" && return 0
  tavrin_ensure_deb_src
  tavrin_deb_src_knows "$1" "$2" || tavrin_apt_update_again
}
tavrin_deb_src_knows() { apt-cache showsrc "$1" 2>/dev/null | grep -x "Version: $2" >/dev/null; }
