# Which Debian source versions the third-party libraries are built from: shared by
# the router and the Windows builds (sourced, not run).
# shellcheck shell=bash
#
# zlib and json-c are the versions behind the binary packages this release ships
# (what the Debian build links); curl 8 and mbedTLS 3.6 come from the next release
# (scripts/cross/deps.sh picks them).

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

