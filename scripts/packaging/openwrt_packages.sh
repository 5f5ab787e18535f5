#!/usr/bin/env bash
# Turns the static router programs into packages a router installs without an OpenWrt
# build tree: an .ipk per OpenWrt architecture for opkg (OpenWrt 24.10 and earlier)
# and an .apk (apk-tools 3, OpenWrt 25.12 and later). Each program becomes the packages
# of every architecture its row of scripts/cross/targets.tsv names (archs).
#   openwrt_packages.sh [-o DIR] [--release N] [TARGET=PROGRAM ...]
# TARGET is a triple of the targets file; without any, every target's
# build-<target>/dist/tavrin-agent (scripts/cross/build.sh). Packages go
# into DIR/<arch>/ (default build-packages/), named as OpenWrt names them:
# tavrin-agent_<version>_<arch>.ipk and tavrin-agent-<version>.apk.
#
# Contents, as the feed package (packaging/openwrt/tavrin-agent) installs them:
#   /usr/sbin/tavrin-agent             the program (static, stripped)
#   /etc/init.d/tavrin                 procd init script
#   /etc/config/tavrin                 UCI defaults, a conffile (mode 0600)
#   /lib/upgrade/keep.d/tavrin-agent   names /etc/tavrin/ for sysupgrade
# with postinst/prerm (apk: post-install, post-upgrade, pre-deinstall) from files/, and
# for apk the file list and conffiles under /lib/apk/packages/ that OpenWrt's
# sysupgrade and default scripts read. Version: the agent's (src/base/version.h, through
# scripts/lib/agent_version.py) and the feed Makefile's PKG_RELEASE, e.g. 0.5.6-r1. The
# .ipk is a gzip'd tar of debian-binary,
# data.tar.gz and control.tar.gz, as OpenWrt's ipkg-build makes it; the .apk is written
# by the project's own apk v3 writer (apk.py, DEFLATE level 9). Nothing here needs root
# rights. The same inputs give the same bytes: every time is SOURCE_DATE_EPOCH (default:
# the time of the last commit), entries are sorted, owned by root (0:0), and gzip
# stores no name or time.
set -euo pipefail
# shellcheck source=scripts/packaging/common.sh
source "$(dirname "$0")/common.sh"

out_dir="$TAVRIN_ROOT/build-packages"
release=""
programs=()
while [ $# -gt 0 ]; do
  case "$1" in
    -o) [ $# -ge 2 ] || tavrin_die "-o needs a folder"; out_dir="$2"; shift 2 ;;
    --release) [ $# -ge 2 ] || tavrin_die "--release needs a number"; release="$2"; shift 2 ;;
    -h|--help) sed -n '2,10p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *=*) programs+=("$1"); shift ;;
    *) tavrin_die "unknown argument '$1' (see --help)" ;;
  esac
done
if [ ${#programs[@]} -eq 0 ]; then
  for t in "${TAVRIN_TARGETS[@]}"; do programs+=("$t=$TAVRIN_ROOT/build-$t/dist/tavrin-agent"); done
fi

# The program must be a static executable for the target's machine: the packages
# depend on nothing but the trust store.
elf_machine() { # file -> e_machine and byte order, e.g. "62 le" (x86-64, little endian)
  local b
  read -r -a b < <(od -An -tu1 -N20 "$1" | tr -s ' \n' '  ')
  if [ "${#b[@]}" -ne 20 ] || [ "${b[*]:0:4}" != "127 69 76 70" ]; then echo "not-elf"; return; fi
  if [ "${b[5]}" = 1 ]; then echo "$((b[18] + 256 * b[19])) le"; else echo "$((b[18] * 256 + b[19])) be"; fi
}
# The targets file's facts: the machine and byte order, the package architectures.
target_machine() { echo "$(tavrin_target_field "$1" machine) $(tavrin_target_field "$1" order)"; }
target_archs() { tavrin_target_field "$1" archs | tr ',' ' '; }

tavrin_need_debs file tar gzip coreutils python3
declare -A program_of=()
for p in "${programs[@]}"; do
  t="${p%%=*}"
  f="${p#*=}"
  tavrin_check_target "$t"
  [ -f "$f" ] || tavrin_die "$t: no program at $f (build it with scripts/cross/build.sh $t)"
  [ "$(elf_machine "$f")" = "$(target_machine "$t")" ] || tavrin_die "$t: $f is not a $t program"
  info="$(file -b "$f")"
  case "$info" in
    *"statically linked"*) ;;
    *) tavrin_die "$t: $f is not statically linked ($info)" ;;
  esac
  case "$info" in
    *"not stripped"*) tavrin_die "$t: $f is not stripped" ;;
  esac
  program_of[$t]="$(cd "$(dirname "$f")" && pwd)/$(basename "$f")"
done

apk_tool="$TAVRIN_PACKAGING_DIR/apk.py"
mkdir -p "$out_dir"
out_dir="$(cd "$out_dir" && pwd)"

# Package facts, from the agent and the feed Makefile.
feed="$TAVRIN_ROOT/packaging/openwrt/tavrin-agent"
files="$feed/files"
makefile_value() { sed -n "s/^[[:space:]]*$1:=//p" "$feed/Makefile" | head -1; }
name=tavrin-agent
agent_version="$(/usr/bin/python3 "$TAVRIN_ROOT/scripts/lib/agent_version.py")"
[ "$(makefile_value PKG_VERSION)" = "$agent_version" ] \
  || tavrin_die "the feed Makefile's PKG_VERSION ($(makefile_value PKG_VERSION)) is not the agent's version ($agent_version)"
release="${release:-$(makefile_value PKG_RELEASE)}"
[[ "$release" =~ ^[0-9]+$ ]] || tavrin_die "release '$release' is not a number"
version="$agent_version-r$release"
section="$(makefile_value SECTION)"
license="$(makefile_value PKG_LICENSE)"
maintainer="$(makefile_value PKG_MAINTAINER)"
description="$(awk -v d="define Package/$name/description" '$0 == d { on = 1; next } /^endef/ { on = 0 } on' \
  "$feed/Makefile")"
if [ -z "$description" ] || [ -z "$section" ]; then
  tavrin_die "no SECTION or description in $feed/Makefile"
fi
# A static program: no libc or libstdc++ from the image, only the trust store.
depends="ca-bundle"
source_path="packaging/openwrt/$name"

if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH="$(git -c safe.directory="$TAVRIN_ROOT" -C "$TAVRIN_ROOT" log -1 --format=%ct 2>/dev/null || echo 0)"
fi
export SOURCE_DATE_EPOCH
export TZ=UTC LC_ALL=C

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
umask 022

# The installed files, owned by root, every time the fixed one.
stage_data() { # program, folder
  local dir="$2"
  install -D -m 0755 "$1" "$dir/usr/sbin/tavrin-agent"
  install -D -m 0755 "$files/tavrin.init" "$dir/etc/init.d/tavrin"
  install -D -m 0600 "$files/tavrin.config" "$dir/etc/config/tavrin"
  install -D -m 0644 "$files/tavrin.keep" "$dir/lib/upgrade/keep.d/$name"
}
settle() { # folder: the fixed time on everything in it (the archives record owner 0:0)
  find "$1" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
}
tar_gz() { # folder, output, entries...: a sorted, 0:0-owned, fixed-time tar.gz as ipkg-build makes it
  local dir="$1" output="$2"
  shift 2
  (cd "$dir" && tar --format=gnu --sort=name --numeric-owner --owner=0 --group=0 \
    --mtime="@$SOURCE_DATE_EPOCH" -cf - "$@") | gzip -n -9 >"$output"
}
unpacked_bytes() { find "$1" -type f -printf '%s\n' | awk '{ s += $1 } END { print s + 0 }'; }

make_ipk() { # program, arch, output folder
  local arch="$2" dir="$work/ipk-$2" pkg
  stage_data "$1" "$dir/data"
  mkdir -p "$dir/control"
  echo "/etc/config/tavrin" >"$dir/control/conffiles"
  install -m 0755 "$files/tavrin.postinst" "$dir/control/postinst"
  install -m 0755 "$files/tavrin.prerm" "$dir/control/prerm"
  settle "$dir/data"
  tar_gz "$dir/data" "$dir/data.tar.gz" .
  # Fields and order as OpenWrt's package-pack.mk writes them; Installed-Size is the
  # size of data.tar.gz, as ipkg-build sets it (opkg checks it against the free space
  # of the overlay, whose file system compresses too).
  {
    echo "Package: $name"
    echo "Version: $version"
    echo "Depends: $depends"
    echo "Source: $source_path"
    echo "SourceName: $name"
    [ -z "$license" ] || echo "License: $license"
    echo "Section: $section"
    echo "SourceDateEpoch: $SOURCE_DATE_EPOCH"
    [ -z "$maintainer" ] || echo "Maintainer: $maintainer"
    echo "Architecture: $arch"
    echo "Installed-Size: $(stat -c %s "$dir/data.tar.gz")"
    printf 'Description: '
    printf '%s\n' "$description" | sed -e 's,^[[:space:]]*, ,'
  } >"$dir/control/control"
  chmod 0644 "$dir/control/control" "$dir/control/conffiles"
  settle "$dir/control"
  tar_gz "$dir/control" "$dir/control.tar.gz" .
  echo "2.0" >"$dir/debian-binary"
  settle "$dir"
  pkg="$3/${name}_${version}_${arch}.ipk"
  tar_gz "$dir" "$pkg" ./debian-binary ./data.tar.gz ./control.tar.gz
  report ipk "$arch" "$pkg" "$(unpacked_bytes "$dir/data")"
}

make_apk() { # program, arch, output folder
  local arch="$2" dir="$work/apk-$2" meta pkg f
  stage_data "$1" "$dir/data"
  meta="$dir/data/lib/apk/packages"
  mkdir -p "$meta" "$dir/scripts"
  # What OpenWrt's apk packages carry for sysupgrade and default_postinst/prerm: the
  # conffiles with their shipped checksums, and the list of installed files.
  echo "/etc/config/tavrin" >"$meta/$name.conffiles"
  while read -r f; do
    echo "$f $(sha256sum <"$dir/data$f" | cut -d' ' -f1)"
  done <"$meta/$name.conffiles" >"$meta/$name.conffiles_static"
  (cd "$dir/data" && find . \( -type f -o -type l \) -printf '/%P\n' | sort) >"$dir/list"
  mv "$dir/list" "$meta/$name.list"
  chmod 0644 "$meta"/*
  install -m 0755 "$files/tavrin.postinst" "$dir/scripts/post-install"
  { echo '#!/bin/sh'; echo 'export PKG_UPGRADE=1'; sed '1d' "$files/tavrin.postinst"; } \
    >"$dir/scripts/post-upgrade"
  install -m 0755 "$files/tavrin.prerm" "$dir/scripts/pre-deinstall"
  settle "$dir/data"
  pkg="$3/$name-$version.apk"
  local info=(
    --info "name:$name" --info "version:$version" --info "arch:$arch"
    --info "description:$(printf '%s\n' "$description" | tr -s ' \n' '  ' | sed 's/^ //; s/ $//')"
    --info "origin:$source_path" --info "depends:$depends"
  )
  [ -z "$license" ] || info+=(--info "license:$license")
  [ -z "$maintainer" ] || info+=(--info "maintainer:$maintainer")
  /usr/bin/python3 "$apk_tool" mkpkg "${info[@]}" --owner root:root --mtime "$SOURCE_DATE_EPOCH" \
    --script "post-install:$dir/scripts/post-install" \
    --script "post-upgrade:$dir/scripts/post-upgrade" \
    --script "pre-deinstall:$dir/scripts/pre-deinstall" \
    --files "$dir/data" --output "$pkg"
  report apk "$arch" "$pkg" "$(unpacked_bytes "$dir/data")"
}

report() { # format, arch, package, installed bytes
  printf '%-4s %-25s %10d bytes, installed %10d bytes  %s\n' "$1" "$2" "$(stat -c %s "$3")" "$4" "$3"
}

tavrin_log "packaging $name $version (SOURCE_DATE_EPOCH=$SOURCE_DATE_EPOCH) into $out_dir"
for t in "${TAVRIN_TARGETS[@]}"; do
  [ -n "${program_of[$t]:-}" ] || continue
  for arch in $(target_archs "$t"); do
    mkdir -p "$out_dir/$arch"
    rm -f "$out_dir/$arch/${name}_"*".ipk" "$out_dir/$arch/$name-"*".apk"
    make_ipk "${program_of[$t]}" "$arch" "$out_dir/$arch"
    make_apk "${program_of[$t]}" "$arch" "$out_dir/$arch"
  done
done
