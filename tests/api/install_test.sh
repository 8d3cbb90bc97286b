#!/usr/bin/env bash
# Installs the build into a temporary prefix, builds the examples against it
# with pkg-config and with find_package, and decodes streams of our encoder
# with both; the installed apehost and (unless disabled) the Python module
# must work from there too.
# Usage: install_test.sh BUILD_DIR SOURCE_DIR MAKE_STREAMS CC "CFLAGS" "LDFLAGS" PYTHON|-
set -euo pipefail
build=$1
src=$2
make_streams=$3
cc=$4
read -r -a flags <<<"$5"
read -r -a ldflags <<<"$6"
python=$7
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
prefix=$tmp/prefix

cmake --install "$build" --prefix "$prefix" >"$tmp/install.log"
pc=$(find "$prefix" -name apedecode.pc)
[ -n "$pc" ] || { echo "no apedecode.pc installed" >&2; exit 1; }
export PKG_CONFIG_PATH
PKG_CONFIG_PATH=$(dirname "$pc")
libdir=$(pkg-config --variable=libdir apedecode)
for f in "$prefix/include/apedecode.h" "$prefix/include/apecompress.h" \
  "$libdir/libapedecode.so.1" "$libdir/libapecompress.so.1" "$libdir/libapedecode.so" \
  "$libdir/pkgconfig/apecompress.pc" "$libdir/cmake/apedecode/apedecodeConfig.cmake" \
  "$libdir/cmake/apecompress/apecompressConfig.cmake" "$libdir/apeplayer/libapecompress.so.1"; do
  [ -e "$f" ] || { echo "not installed: $f" >&2; exit 1; }
done

# The examples, with pkg-config ...
mkdir "$tmp/pc"
for e in ape2wav apeinfo; do
  # shellcheck disable=SC2046
  "$cc" -std=c99 -Wall -Wextra -Wpedantic -Werror "${flags[@]}" "$src/examples/$e.c" \
    -o "$tmp/pc/$e" $(pkg-config --cflags --libs apedecode) -Wl,-rpath,"$libdir" "${ldflags[@]}"
done
# ... and with find_package.
cmake -S "$src/examples" -B "$tmp/cm" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_C_COMPILER="$cc" \
  -DCMAKE_C_FLAGS="${flags[*]} -Wall -Wextra -Werror" -DCMAKE_EXE_LINKER_FLAGS="${ldflags[*]}" \
  >"$tmp/cmake.log"
cmake --build "$tmp/cm" >>"$tmp/cmake.log"

mkdir "$tmp/s"
"$make_streams" "$tmp/s"
for bin in "$tmp/pc" "$tmp/cm"; do
  for ape in "$tmp"/s/*.ape; do
    name=${ape%.ape}
    status=0
    "$bin/ape2wav" "$ape" >"$name.wav" 2>"$name.err" || status=$?
    if [ "$(basename "$name")" = damaged ]; then
      [ $status -eq 3 ] || { echo "damaged.ape: status $status" >&2; exit 1; }
      grep -q "^damaged frame 2 " "$name.err" && grep -q "^damaged frame 5 " "$name.err" || {
        echo "damaged frames not reported:" >&2
        cat "$name.err" >&2
        exit 1
      }
    else
      [ $status -eq 0 ] || { echo "$ape: status $status" >&2; cat "$name.err" >&2; exit 1; }
    fi
    tail -c +45 "$name.wav" | cmp - "$name.pcm" || { echo "$ape: PCM differs ($bin)" >&2; exit 1; }
  done
  "$bin/apeinfo" "$tmp/s/v3990-24-1.ape" >"$tmp/info.txt"
  grep -q "^bits_per_sample: 24$" "$tmp/info.txt" && grep -q "^sample_rate: 96000$" "$tmp/info.txt" ||
    { cat "$tmp/info.txt" >&2; exit 1; }
  "$bin/ape2wav" "$tmp/s/library.ape" 4 | tail -c +45 | cmp - "$tmp/s/library.pcm"
done

# The installed host encodes through its plugin and the compressor library
# (found through the link beside the module) and decodes back.
"$tmp/pc/ape2wav" "$tmp/s/library.ape" >"$tmp/library.wav"
"$prefix/bin/apehost" encode -q "$tmp/library.wav" -o "$tmp/again.ape"
"$tmp/pc/ape2wav" "$tmp/again.ape" | tail -c +45 | cmp - "$tmp/s/library.pcm"

# Without its media module the installed host still reads APE files and
# writes WAV; what needs FFmpeg fails with the module named, leaving nothing.
mv "$libdir/apeplayer/apehost_media.so" "$tmp/media.so"
"$prefix/bin/apehost" verify -q "$tmp/again.ape"
"$prefix/bin/apehost" decode -q "$tmp/again.ape" -o "$tmp/again.wav"
tail -c +45 "$tmp/again.wav" | cmp - "$tmp/s/library.pcm"
if "$prefix/bin/apehost" decode -q "$tmp/again.ape" -o "$tmp/again.flac" 2>"$tmp/media.err"; then
  echo "decoded to FLAC without the media module" >&2
  exit 1
fi
grep -q "cannot load apehost's media module .*apehost_media.so" "$tmp/media.err" ||
  { cat "$tmp/media.err" >&2; exit 1; }
[ ! -e "$tmp/again.flac" ] || { echo "a FLAC file was left without the media module" >&2; exit 1; }
mv "$tmp/media.so" "$libdir/apeplayer/apehost_media.so"

if [ "$python" != - ]; then
  pydir=$(find "$prefix" -type d -name apeplayer -path '*packages*')
  PYTHONPATH=$(dirname "$pydir") "$python" - "$tmp/s" <<'PY'
import sys, numpy, apeplayer
d = sys.argv[1]
data, rate = apeplayer.read(d + "/v3930-16-2.ape")
assert rate == 44100 and data.shape == (30000, 2), (rate, data.shape)
assert data.tobytes() == open(d + "/v3930-16-2.pcm", "rb").read()
PY
fi
echo "installed libraries, examples and host work"
