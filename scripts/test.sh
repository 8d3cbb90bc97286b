#!/usr/bin/env bash
# Builds everything and runs every test. Usage: scripts/test.sh [--sanitize]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir="$root/build"
[ "${1:-}" = "--sanitize" ] && dir="$root/build-sanitize"
bash "$root/scripts/build.sh" "$@" "$dir"
jobs=${JOBS:-$(nproc)}
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# The stream of more than 4 GiB ("large") runs in the plain build only: under
# the sanitizers it would take most of an hour.
exclude=()
[ "${1:-}" = "--sanitize" ] && exclude=(-LE large)
ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 1800 "${exclude[@]}"
