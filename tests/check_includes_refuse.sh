#!/usr/bin/env bash
# The include check refuses a forbidden direction and lets an allowed one by.
set -euo pipefail
check="$1/scripts/check-includes"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/decoder/base" "$work/decoder/current"
echo '#include "decoder/base/FormatRules.h"' > "$work/decoder/current/Allowed.h"
python3 "$check" "$work"
echo '#include "host/apehost/PcmIo.h"' > "$work/decoder/base/Forbidden.h"
if python3 "$check" "$work" 2>"$work/err"; then
  echo "a forbidden include passed" >&2
  exit 1
fi
grep -q 'decoder/base may not include host/apehost/PcmIo.h' "$work/err"
