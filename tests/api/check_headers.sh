#!/usr/bin/env bash
# Compiles each public header alone, and all of them together, as C99 and as
# C++ with warnings as errors. Usage: check_headers.sh CC CXX INCLUDE_DIR
set -euo pipefail
cc=$1
cxx=$2
inc=$3
headers=(apeerror.h apedecode.h apecompress.h)
warn=(-Wall -Wextra -Wpedantic -Werror -Wshadow -Wcast-qual -Wundef)
check() {
  local what=$1
  shift
  printf '%s' "$what" | "$cc" -std=c99 "${warn[@]}" -Wstrict-prototypes -Wmissing-prototypes \
    -fsyntax-only -I"$inc" -x c - || { echo "as C99: $what" >&2; exit 1; }
  for std in c++11 c++20; do
    printf '%s' "$what" | "$cxx" -std=$std "${warn[@]}" -fsyntax-only -I"$inc" -x c++ - ||
      { echo "as $std: $what" >&2; exit 1; }
  done
}
all=""
for h in "${headers[@]}"; do
  check "#include <$h>
"
  all="$all#include <$h>
"
done
# Both orders, and each twice: the guards hold.
check "$all$all"
check "#include <apecompress.h>
#include <apedecode.h>
"
echo "headers compile alone and together"
