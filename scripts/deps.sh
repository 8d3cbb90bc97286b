#!/usr/bin/env bash
# Makes sure the Debian packages the build needs are present. As root, missing
# packages are installed with apt-get; otherwise the exact command is printed
# and the script stops. Nothing else is downloaded.
set -euo pipefail

packages=(cmake ninja-build pkg-config g++ libavformat-dev libavcodec-dev libavutil-dev
  libswresample-dev libebur128-dev
  flex bison libgtest-dev libbenchmark-dev clang libclang-rt-14-dev nlohmann-json3-dev
  libcli11-dev libuchardet-dev python3-numpy dpkg-dev file flac sox ffmpeg)
if [ "${1:-}" = "--bench" ]; then
  packages+=(flac wavpack hyperfine time valgrind sox fluidsynth fluid-soundfont-gm espeak-ng python3)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q '^install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

if ! command -v apt-get >/dev/null 2>&1; then
  echo "error: missing packages: ${missing[*]} (this script knows only Debian's apt-get)" >&2
  exit 1
fi
if [ "$(id -u)" -eq 0 ]; then
  echo "installing: ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
else
  echo "error: missing Debian packages. Install them with:" >&2
  echo "  sudo apt-get install -y ${missing[*]}" >&2
  exit 1
fi
