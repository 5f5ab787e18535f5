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
