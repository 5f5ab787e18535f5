#!/usr/bin/env bash
# Builds the agent's third-party libraries as static libraries for one musl target,
# from Debian's source packages, into
#   $TAVRIN_CACHE/deps/<target>-<hash of the source versions and of these scripts>/
# (include/, lib/, lib/pkgconfig, lib/cmake) and prints that folder. A finished prefix
# is reused at once; downloaded sources stay in $TAVRIN_CACHE/deps/sources.
#   deps.sh TARGET                 build if needed, print the prefix
#   deps.sh --print-prefix TARGET  print the prefix only (fails if not built)
#   deps.sh --fetch                install the build tools and download the sources only
#                                  (what several targets built side by side share)
#   deps.sh --versions             as --fetch, then print "package version" per source
#                                  package (the Windows build takes its curl from here)
set -euo pipefail
# shellcheck source=scripts/cross/common.sh
source "$(dirname "$0")/common.sh"

print_only=false
fetch_only=false
print_versions=false
case "${1:-}" in
  --print-prefix) print_only=true; shift ;;
  --fetch) fetch_only=true; shift; set -- x86_64-linux-musl ;;
  --versions) fetch_only=true; print_versions=true; shift; set -- x86_64-linux-musl ;;
esac
[ $# -eq 1 ] || tavrin_die "usage: deps.sh [--print-prefix] TARGET | --fetch | --versions"
target="$1"
tavrin_check_target "$target"

deps_root="$TAVRIN_CACHE/deps"
sources="$deps_root/sources"
jobs="$(nproc)"

# Source packages and the upstream versions the agent is built against: mbedTLS 3.6
# (checks certificates issued for IP addresses) and curl 8 come from trixie; json-c is
# the one behind this release's own package, as in the Debian and Windows builds
# (0.18's strict mode refuses control bytes itself, and with a signed char every byte
# of a UTF-8 sequence too); the others take the newest version the archive serves.
packages=(mbedtls curl nghttp2 zlib json-c)
version_pattern() {
  case "$1" in
    mbedtls) echo '3.6.*' ;;
    curl) echo '8.*' ;;
    json-c) tavrin_source_versions libjson-c5 | awk '{ sub(/^[0-9]+:/, "", $2); print $2 }' ;;
    *) echo '*' ;;
  esac
}

# True when the .dsc and every file it lists are in the sources folder.
downloaded() {
  local dsc="$sources/$1" f
  [ -f "$dsc" ] || return 1
  while read -r f; do
    [ -f "$sources/$f" ] || return 1
  done < <(awk '/^Files:/ { on = 1; next } /^[^ ]/ { on = 0 } on && NF == 3 { print $3 }' "$dsc")
}

dsc_name() { # package version -> .dsc file name (no epoch)
  printf '%s_%s.dsc\n' "$1" "${2#*:}"
}

# Picks, per package, the newest version matching its pattern whose files can be had:
# already downloaded, or downloadable now (the mirror may lack the files of a listed
# version; such a version is skipped for a day).
resolve_version() {
  local pkg="$1" pattern v dsc miss
  pattern="$(version_pattern "$pkg")"
  while read -r v; do
    # shellcheck disable=SC2053
    [[ "${v#*:}" == $pattern ]] || continue
    dsc="$(dsc_name "$pkg" "$v")"
    if downloaded "$dsc"; then printf '%s\n' "$v"; return 0; fi
    miss="$sources/.missing-${dsc%.dsc}"
    if [ -n "$(find "$miss" -mmin -1440 2>/dev/null)" ]; then continue; fi
    if $print_only; then continue; fi
    tavrin_log "downloading source $pkg $v"
    if (cd "$sources" && apt-get source --download-only -q "$pkg=$v" >/dev/null 2>"$sources/.apt-err") \
      && downloaded "$dsc"; then
      rm -f "$miss"
      printf '%s\n' "$v"
      return 0
    fi
    tavrin_log "  not available: $(grep -m1 '^E:' "$sources/.apt-err" || true)"
    touch "$miss"
  done < <(apt-cache showsrc --only-source "$pkg" 2>/dev/null | sed -n 's/^Version: //p' \
             | sort -u | sort_versions_desc)
  return 1
}

sort_versions_desc() { # dpkg ordering, newest first
  local v sorted=() i j t
  while read -r v; do sorted+=("$v"); done
  for ((i = 1; i < ${#sorted[@]}; i++)); do
    t="${sorted[i]}"; j=$((i - 1))
    while ((j >= 0)) && dpkg --compare-versions "${sorted[j]}" lt "$t"; do
      sorted[j + 1]="${sorted[j]}"; j=$((j - 1))
    done
    sorted[j + 1]="$t"
  done
  [ ${#sorted[@]} -eq 0 ] || printf '%s\n' "${sorted[@]}"
}

if ! $print_only; then
  tavrin_need_debs dpkg-dev pkg-config cmake make patch python3 googletest xz-utils bzip2 \
    file util-linux
  tavrin_ensure_deb_src
  mkdir -p "$sources"
  chmod 755 "$deps_root" "$sources"
fi

declare -A version
for p in "${packages[@]}"; do
  version[$p]="$(resolve_version "$p")" || tavrin_die "no usable source version of $p"
done
if $print_versions; then
  for p in "${packages[@]}"; do printf '%s %s\n' "$p" "${version[$p]}"; done
fi
$fetch_only && exit 0
gtest_version="$(dpkg-query -W -f='${Version}' googletest 2>/dev/null)" \
  || tavrin_die "googletest is not installed"

version_list=""
for p in "${packages[@]}"; do version_list+="$p=${version[$p]} "; done
version_list+="googletest=$gtest_version zig=$TAVRIN_ZIG_VERSION"
# Keyed by what the output depends on: versions, build steps, compilers and flags.
hash="$(tavrin_cache_key "$version_list" "cpu=$(tavrin_target_field "$target" cpu)" "$TAVRIN_CROSS_DIR/recipes.sh" \
  "$TAVRIN_CROSS_DIR/toolchain.sh" "$TAVRIN_CROSS_DIR/zig-cc-split.sh" \
  "$TAVRIN_CROSS_DIR/../../cmake/zig-toolchain.cmake")"
prefix="$deps_root/$target-$hash"

if $print_only; then
  [ -f "$prefix/.done" ] || tavrin_die "dependencies for $target are not built yet: run scripts/cross/deps.sh $target"
  printf '%s\n' "$prefix"
  exit 0
fi

build_libraries() { # work folder
  local bin toolchain_file build="$1"
  bin="$("$TAVRIN_CROSS_DIR/toolchain.sh" "$target")"
  toolchain_file="$(cd "$TAVRIN_CROSS_DIR/../../cmake" && pwd)/zig-toolchain.cmake"
  tavrin_log "[$target] $version_list"
  # shellcheck source=scripts/cross/recipes.sh
  source "$TAVRIN_CROSS_DIR/recipes.sh"
  rm -rf "$prefix/share/man" "$prefix/share/doc" "$prefix"/lib/*.la
  printf '%s\n' "$version_list"
}
tavrin_cached_build "$prefix" build_libraries
