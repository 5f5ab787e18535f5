# Helpers shared by the Windows cross-build scripts (sourced, not run).
# shellcheck shell=bash

# shellcheck source=scripts/lib/common.sh
. "$(dirname "${BASH_SOURCE[0]}")/../lib/common.sh"
tavrin_log_prefix=windows
# This runs on every build: apt's own output stays quiet.
tavrin_apt_quiet=(-qq)

# shellcheck source=scripts/lib/cached_build.sh
. "$(dirname "${BASH_SOURCE[0]}")/../lib/cached_build.sh"
# shellcheck source=scripts/lib/deb_sources.sh
. "$(dirname "${BASH_SOURCE[0]}")/../lib/deb_sources.sh"

# Makes Debian's source packages reachable until source package $1 is known at
# version $2: a deb-src twin of every stanza in debian.sources (same URIs, suites
# and keyring), so no archive host is named here.
tavrin_ensure_deb_src() {
  apt-cache showsrc "$1" 2>/dev/null | grep -qx "Version: $2" && return 0
  local list=/etc/apt/sources.list.d/tavrin-deb-src.sources codename
  codename=$(. /etc/os-release && echo "$VERSION_CODENAME")
  # shellcheck disable=SC2016 # apt's own $(FIELD) placeholders
  if ! apt-get indextargets --format '$(CREATED_BY) $(RELEASE)' | grep -qx "Sources $codename"; then
    tavrin_log "adding deb-src entries ($list)"
    awk '
      /^#/ { next }
      /^Types:/ { print "Types: deb-src"; next }
      { print }
    ' /etc/apt/sources.list.d/debian.sources >"$list"
  fi
  tavrin_apt_update_again
}

# Downloads and unpacks (Debian patches applied) source package $1 into
# $3/$1-src: version $2, or when the archive fails to deliver it, the newest older
# version it lists. Prints the version used.
tavrin_unpack_source() {
  local name=$1 want=$2 dir=$3 v older=() candidates=()
  while read -r v; do
    dpkg --compare-versions "$v" lt "$want" && older+=("$v")
  done < <(apt-cache showsrc --only-source "$name" | awk '/^Version:/ { print $2 }' | sort -u)
  candidates=("$want")
  if [ ${#older[@]} -gt 0 ]; then
    while read -r v; do candidates+=("$v"); done < <(printf '%s\n' "${older[@]}" | sort -rV)
  fi
  for v in "${candidates[@]}"; do
    rm -rf "$dir/dl-$name"
    mkdir -p "$dir/dl-$name"
    if (cd "$dir/dl-$name" && apt-get source --download-only -qq "$name=$v") >"$dir/dl-$name.log" 2>&1; then
      rm -rf "$dir/$name-src"
      (cd "$dir/dl-$name" && dpkg-source --no-check -x ./*.dsc "$dir/$name-src" >/dev/null)
      rm -rf "$dir/dl-$name"
      echo "$v"
      return 0
    fi
    tavrin_log "source package $name $v could not be downloaded:"
    grep -v unsandboxed "$dir/dl-$name.log" >&2 || true
  done
  return 1
}
