#!/usr/bin/env bash
# Runs every built fuzz target for a short while under the sanitizers.
# Usage: scripts/fuzz-smoke.sh BUILD_DIR   (FUZZ_SECONDS, default 30)
set -euo pipefail
dir=${1:-build-sanitize}
dir=$(cd "$dir" 2>/dev/null && pwd) || { echo "fuzz smoke: no build directory $1" >&2; exit 1; }
seconds=${FUZZ_SECONDS:-30}
shopt -s nullglob
targets=("$dir"/fuzz/fuzz_*)
if [ ${#targets[@]} -eq 0 ]; then
  echo "fuzz smoke: no fuzz targets built in $dir" >&2
  exit 0
fi
root=$(cd "$(dirname "$0")/.." && pwd)
status=0
for t in "${targets[@]}"; do
  [ -x "$t" ] || continue
  name=$(basename "$t")
  work=$(mktemp -d)
  corpus="$work/corpus"
  mkdir -p "$corpus"
  # The seeds and the regression corpus (fuzz_<name> -seeds DIR rewrites the seeds of the targets that make theirs).
  seeds="$root/fuzz/seeds/${name#fuzz_}"
  [ -d "$seeds" ] && cp -r "$seeds"/. "$corpus"/
  regress="$root/fuzz/regress/${name#fuzz_}"
  [ -d "$regress" ] && cp -r "$regress"/. "$corpus"/
  echo "fuzz smoke: $name for ${seconds}s" >&2
  if ! (cd "$work" && "$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
        -max_len=65536 -print_final_stats=0 "$corpus" >"$work/log" 2>&1); then
    echo "fuzz smoke: $name FAILED" >&2
    tail -n 60 "$work/log" >&2
    status=1
  fi
  rm -rf "$work"
done
exit $status
