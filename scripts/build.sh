#!/usr/bin/env bash
# Configures and builds the project. Usage: scripts/build.sh [--sanitize] [BUILD_DIR]
# Honours JOBS (default: the number of cores).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
sanitize=OFF
dir=""
for a in "$@"; do
  case "$a" in
    --sanitize) sanitize=ON ;;
    *) dir="$a" ;;
  esac
done
if [ -z "$dir" ]; then
  if [ "$sanitize" = ON ]; then dir="$root/build-sanitize"; else dir="$root/build"; fi
fi
bash "$root/scripts/deps.sh"
jobs=${JOBS:-$(nproc)}
fuzz=OFF
[ "$sanitize" = ON ] && command -v clang++ >/dev/null 2>&1 && fuzz=ON
args=(-G Ninja -S "$root" -B "$dir" -DAPE_WERROR=ON -DAPE_SANITIZE="$sanitize" -DAPE_BUILD_FUZZ="$fuzz")
if [ "$sanitize" = ON ]; then
  # clang gives libFuzzer and the sanitizers in one toolchain.
  args+=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo)
fi
cmake "${args[@]}" >/dev/null
cmake --build "$dir" -j "$jobs"
