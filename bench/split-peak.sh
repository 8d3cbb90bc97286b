#!/usr/bin/env bash
# Wall time and peak resident memory of `apehost split` to FLAC on all cores,
# over an album-length image: the corpus's music repeated to about 50 minutes
# (sox), encoded by our own apehost at each level asked, with a sheet of ten
# tracks (some with a two-second pregap). Runs of the apehosts given are
# interleaved (the machine may be shared) and their medians printed; the
# track files of every run must equal those of the first.
#
# Usage: bench/split-peak.sh CORPUS_DIR [-n RUNS] [-l LEVEL]... [-p wav|flac]... APEHOST...
#   CORPUS_DIR: made by ../shared/corpus/make-corpus.sh (album.wav,
#   music-cd.wav and mono-as-stereo.wav are used). Work files go to
#   ${TMPDIR:-/tmp}/split-peak (about 1.5 GB). -p splits the image as a WAV
#   or FLAC file (sox) instead of APE; levels default to 2000 and 5000 only
#   when neither -l nor -p is given.
set -euo pipefail
usage() {
  sed -n '2,15p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
}
[ $# -ge 2 ] || usage
corpus=$1
shift
runs=3
levels=()
pcms=()
hosts=()
while [ $# -gt 0 ]; do
  case "$1" in
    -n) runs=$2; shift 2 ;;
    -l) levels+=("$2"); shift 2 ;;
    -p) pcms+=("$2"); shift 2 ;;
    -h | --help) usage ;;
    *) hosts+=("$(realpath "$1")"); shift ;;
  esac
done
[ ${#hosts[@]} -gt 0 ] || usage
[ ${#levels[@]} -gt 0 ] || [ ${#pcms[@]} -gt 0 ] || levels=(2000 5000)
work=${TMPDIR:-/tmp}/split-peak
mkdir -p "$work"
cd "$work"

if [ ! -f image.wav ]; then
  parts=()
  for _ in $(seq 18); do
    parts+=("$corpus/album.wav" "$corpus/music-cd.wav" "$corpus/mono-as-stereo.wav")
  done
  sox "${parts[@]}" image.wav
fi
samples=$(soxi -s image.wav)

images=()
for level in "${levels[@]}"; do
  [ -f "album$level.ape" ] || "${hosts[0]}" encode -q -l "$level" image.wav -o "album$level.ape"
  images+=("level $level:album$level.ape")
done
for kind in "${pcms[@]}"; do
  [ -f "image.$kind" ] || sox image.wav "image.$kind"
  images+=("$kind image:image.$kind")
done

for entry in "${images[@]}"; do
  label=${entry%%:*}
  file=${entry#*:}
  level=${file/./-}
  {
    echo 'PERFORMER "Bench"'
    echo 'TITLE "Long Album"'
    echo "FILE \"$file\" WAVE"
    frames=$((samples / 588))
    for t in $(seq 0 9); do
      f=$((frames * t / 10))
      printf '  TRACK %02d AUDIO\n    TITLE "Piece %d"\n' $((t + 1)) $((t + 1))
      if [ $t -gt 0 ] && [ $((t % 3)) -eq 0 ]; then
        g=$((f - 150))
        printf '    INDEX 00 %02d:%02d:%02d\n' $((g / 75 / 60)) $((g / 75 % 60)) $((g % 75))
      fi
      printf '    INDEX 01 %02d:%02d:%02d\n' $((f / 75 / 60)) $((f / 75 % 60)) $((f % 75))
    done
  } > "$level.cue"
  : > "times-$level.txt"
  rm -rf reference
  for run in $(seq "$runs"); do
    for i in "${!hosts[@]}"; do
      rm -rf out
      /usr/bin/time -f "$i %e %U %M" -a -o "times-$level.txt" \
        "${hosts[$i]}" split "$level.cue" -j 0 --format flac -o out -q
      if [ -d reference ]; then
        diff -r -q reference out > /dev/null || { echo "host $i: tracks differ" >&2; exit 1; }
      else
        mv out reference
      fi
    done
  done
  for i in "${!hosts[@]}"; do
    awk -v i="$i" -v label="$label" -v host="${hosts[$i]}" '
      $1 == i { n++; wall[n] = $2; user[n] = $3; if ($4 > peak) peak = $4 }
      END {
        for (a = 1; a <= n; a++) for (b = a + 1; b <= n; b++)
          if (wall[b] < wall[a]) { t = wall[a]; wall[a] = wall[b]; wall[b] = t }
        printf "%s  %s: median wall %.2f s over %d runs, peak RSS %.1f MiB\n",
          label, host, wall[int((n + 1) / 2)], n, peak / 1024
      }' "times-$level.txt"
  done
done
