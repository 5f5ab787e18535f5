#!/usr/bin/env bash
# Syntax check of the Windows install scripts (no PowerShell here): parses them with
# the tree-sitter PowerShell grammar from npm, installed once into the cache.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=scripts/lib/common.sh
. "$here/../../scripts/lib/common.sh"
tavrin_apt_quiet=(-qq)
modules=${TAVRIN_CACHE:-/var/cache/tavrin}/npm/ps-syntax
if ! command -v npm >/dev/null; then
  tavrin_need_debs nodejs npm
fi
if [ ! -f "$modules/.done" ]; then
  mkdir -p "$modules"
  npm install --prefix "$modules" --no-audit --no-fund --silent \
    tree-sitter@0.25.1 tree-sitter-powershell@0.26.4 >&2
  touch "$modules/.done"
fi
PS_SYNTAX_MODULES=$modules/node_modules node --no-deprecation "$here/ps_syntax.mjs" "$here"/*.ps1
