# shellcheck shell=bash disable=SC2154
# OpenWrt's package managers in a test root (sourced by bash). The caller sets
# opkg_bin and apk_bin. A root of "" is this system's own (the tests' private
# mount namespace): there both managers run the maintainer scripts, as on a
# router; in any other folder opkg runs none (an offline root) and apk runs them
# chrooted.

# An opkg root as a router's: the arch, and libc and ca-bundle installed.
opkg_root() { # folder, arch
  local r=$1 p
  mkdir -p "$r/usr/lib/opkg/info" "$r/var/lock" "$r/etc"
  printf 'dest root /\nlists_dir ext /var/opkg-lists\narch all 1\narch noarch 1\narch %s 10\n' "$2" \
    >"$r/etc/opkg.conf"
  for p in libc ca-bundle; do
    printf 'Package: %s\nVersion: 1\nStatus: install user installed\nArchitecture: %s\n\n' "$p" "$2"
    : >"$r/usr/lib/opkg/info/$p.list"
  done >"$r/usr/lib/opkg/status"
}
opkg_in() { # root, opkg arguments...
  local r=$1
  shift
  "$opkg_bin" ${r:+-o "$r"} -f "$r/etc/opkg.conf" "$@"
}

# An apk root of the arch with ca-bundle present (an empty virtual package stands in).
apk_root() { # folder, arch
  "$apk_bin" add --root "${1:-/}" --initdb --allow-untrusted --no-network --arch "$2" \
    --virtual ca-bundle >/dev/null 2>&1
}
apk_in() { # root, apk arguments...
  local r=$1
  shift
  "$apk_bin" --root "${r:-/}" --allow-untrusted --no-network "$@"
}
apk_version() { # root: the installed tavrin-agent's version
  "$apk_bin" --root "${1:-/}" list --installed tavrin-agent 2>/dev/null |
    sed -n 's/^tavrin-agent-\([^ ]*\) .*/\1/p'
}
