#!/usr/bin/env bash
# Builds apehost and runs its demonstration on a built-in sample.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/build.sh" "$root/build" >&2
exec "$root/build/host/apehost/apehost" demo "$@"
