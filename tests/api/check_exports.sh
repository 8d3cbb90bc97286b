#!/usr/bin/env bash
# Checks a public library: its SONAME, and that it exports exactly the
# functions its headers declare with APE_API.
# Usage: check_exports.sh LIBRARY SONAME HEADER...
set -euo pipefail
lib=$1
soname=$2
shift 2
readelf -d "$lib" | grep -q "(SONAME).*\[$soname\]" || {
  echo "$lib: SONAME is not $soname" >&2
  readelf -d "$lib" | grep SONAME >&2 || true
  exit 1
}
declared=$(sed -n 's/^APE_API[^(]*[ *]\([A-Za-z_][A-Za-z0-9_]*\)(.*/\1/p' "$@" | sort -u)
# Version nodes are absolute symbols, not functions.
exported=$(nm -D --defined-only "$lib" | awk '$2 != "A" { sub(/@.*/, "", $3); print $3 }' | sort -u)
if [ "$declared" != "$exported" ]; then
  echo "$lib: exports differ from the declarations (< declared, > exported):" >&2
  diff <(echo "$declared") <(echo "$exported") >&2 || true
  exit 1
fi
echo "$lib: $(echo "$exported" | wc -l) exports, all declared"
