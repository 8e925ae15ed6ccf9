#!/bin/sh
# `make bench`: times tavelin against its floors and peers, side by side.
#
# Generates the inputs once into $TAVELIN_BENCH_DIR (default /var/tmp/tavelin-bench,
# outside the repository): a 16x16 icon, a 351 MB RGB image in 1 MiB IDAT chunks,
# images with 100,000 and 200,000 tEXt chunks, and images with 40,000 and 160,000
# small sPLT or tEXt chunks, for the growth lines (bench/growth.sh times every
# chunk class), and an 8,250-byte image whose one zTXt chunk inflates to 8 MiB,
# 64 copies of it for the memory of a batch of large texts, and 1,000 16x16 images
# each with an XMP packet of 4 to 8 KB for the cost of parsing them. Compiles the static C
# floor programs (one file; a corpus in one process) and the timing loop there,
# installs the peers (pngcheck, exiftool, GNU time) from Debian's packages when
# they are missing, and prints each figure as the ratio of the medians. One more
# row, without a target, sets the binary of the Debian package (linked against the
# shared libpng and zlib, `make package-build`) against the static one on the
# icon: what the static link saves at start-up.
#
# Every figure comes from one run of bench/abrun.c, which runs the commands of the
# figure in turn, round after round, starting with a different one each round: on
# a shared machine the load falls on all of them alike. It gives the processor
# time of each command too (user and system, every thread). Rounds can be set with
# SMALL_ROUNDS, LARGE_ROUNDS, SCALE_ROUNDS and MEMORY_ROUNDS; BUILD_DIR sets the
# build tree (build by default).
set -eu
cd "$(dirname "$0")/.."
repo=$(pwd)
build=${BUILD_DIR:-build}
dir=${TAVELIN_BENCH_DIR:-/var/tmp/tavelin-bench}
small_rounds=${SMALL_ROUNDS:-500}
large_rounds=${LARGE_ROUNDS:-30}
scale_rounds=${SCALE_ROUNDS:-30}
memory_rounds=${MEMORY_ROUNDS:-11}
signed_rounds=${SIGNED_ROUNDS:-5}

scripts/ensure-deps pngcheck libimage-exiftool-perl time
make --no-print-directory BUILD_DIR="$build" build package-build >/dev/null

# The programs under test are copied into place, as an installation would: a
# file just written by the linker starts about 0.05 ms slower on this kernel
# until its page cache is rebuilt, which would blur the start-up figure.
mkdir -p "$dir"
cc -O2 -o "$dir/make_inputs" bench/make_inputs.c -lz
cc -O2 -o "$dir/abrun" bench/abrun.c
cc -O2 -static -o "$dir/floor.linked" bench/floor.c
cp "$dir/floor.linked" "$dir/floor"
cc -O2 -static -pthread -o "$dir/corpus_floor.linked" bench/corpus_floor.c
cp "$dir/corpus_floor.linked" "$dir/corpus_floor"
cc -O2 -static -o "$dir/exif_floor.linked" bench/exif_floor.c -lexif -lm
cp "$dir/exif_floor.linked" "$dir/exif_floor"
cp "$build/tavelin" "$dir/tavelin"
tavelin=$dir/tavelin
mkdir -p "$dir/packaged" # named tavelin too, as installed
cp "$build/package/tavelin" "$dir/packaged/tavelin"

# Inputs are made again when the generator changed.
stamp=$(cksum <bench/make_inputs.c | cut -d' ' -f1)
if [ "$(cat "$dir/inputs.stamp" 2>/dev/null)" != "$stamp" ]; then
  echo "generating the inputs in $dir ..." >&2
  "$dir/make_inputs" icon "$dir/icon.png"
  "$dir/make_inputs" large "$dir/large.png" 10816
  "$dir/make_inputs" texts "$dir/texts100k.png" 100000
  "$dir/make_inputs" texts "$dir/texts200k.png" 200000
  for class in sPLT tEXt; do
    "$dir/make_inputs" flood "$dir/flood-$class-40k.png" $class 40000
    "$dir/make_inputs" flood "$dir/flood-$class-160k.png" $class 160000
  done
  "$dir/make_inputs" ztxt "$dir/ztxt8m.png" 8388608
  rm -rf "$dir/ztxt8m"
  mkdir "$dir/ztxt8m"
  for i in $(seq -w 1 64); do cp "$dir/ztxt8m.png" "$dir/ztxt8m/copy-$i.png"; done
  "$dir/make_inputs" exif "$dir/exif.png"
  rm -rf "$dir/exif1k"
  mkdir "$dir/exif1k"
  for i in $(seq -w 1 1000); do cp "$dir/exif.png" "$dir/exif1k/photo-$i.png"; done
  "$dir/make_inputs" plain "$dir/plain.png"
  rm -rf "$dir/plain1k"
  mkdir "$dir/plain1k"
  for i in $(seq -w 1 1000); do cp "$dir/plain.png" "$dir/plain1k/photo-$i.png"; done
  rm -rf "$dir/xmp"
  mkdir "$dir/xmp"
  for i in $(seq -w 1 1000); do "$dir/make_inputs" xmp "$dir/xmp/image-$i.png" "$i"; done
  sync # no writeback of the new files while they are timed
  echo "$stamp" >"$dir/inputs.stamp"
fi
# Generator images (bench/generation_inputs.py): 1,000 node graphs of about 40
# nodes with the editor's workflow beside them, 1,000 parameters texts with LoRAs
# and hires settings, and the same images with their keys renamed, so that the
# same bytes are read and written without being decoded.
generation_stamp=$(cat bench/generation_inputs.py tests/generation_fixtures.py | cksum | cut -d' ' -f1)
if [ "$(cat "$dir/generation.stamp" 2>/dev/null)" != "$generation_stamp" ]; then
  rm -rf "$dir/generation"
  python3 bench/generation_inputs.py "$dir/generation" 1000
  sync
  echo "$generation_stamp" >"$dir/generation.stamp"
fi
for kind in graph graph-undecoded text text-undecoded; do
  ls "$dir/generation/$kind"/*.png >"$dir/generation-$kind.list"
done
# The corpus: every PNG under /usr/share/icons and /usr/share/doc and the PngSuite
# fixtures, one list (NUL-separated) for every command; four times over for the
# timings, so that a run takes long enough to time. Lists of 1,000 and 100,000
# names for the memory of a batch.
find /usr/share/icons /usr/share/doc -name '*.png' -type f -print0 >"$dir/corpus.list"
find "$repo/tests/fixtures/pngsuite" -name '*.png' -print0 >>"$dir/corpus.list"
corpus_images=$(tr -cd '\0' <"$dir/corpus.list" | wc -c)
for i in 1 2 3 4; do cat "$dir/corpus.list"; done >"$dir/corpus4.list"
# The 1,000 EXIF images eight times over, as the corpus is four times over: a
# run as long as the corpus's, so that starting the workers costs both alike.
find "$dir/exif1k" -name '*.png' | sort >"$dir/exif1k-once.list"
for i in 1 2 3 4 5 6 7 8; do cat "$dir/exif1k-once.list"; done >"$dir/exif1k.list"
# The same images without their eXIf chunk, as many times over.
find "$dir/plain1k" -name '*.png' | sort >"$dir/plain1k-once.list"
for i in 1 2 3 4 5 6 7 8; do cat "$dir/plain1k-once.list"; done >"$dir/plain1k.list"
tr '\0' '\n' <"$dir/corpus.list" | awk -v n=100000 '
  { name[NR] = $0 } END { for (i = 0; i < n; i++) print name[i % NR + 1] }' >"$dir/names100k.list"
head -n 1000 "$dir/names100k.list" >"$dir/names1k.list"
ls "$dir"/ztxt8m/copy-*.png >"$dir/ztxt8m.list"
ls "$dir"/xmp/image-*.png >"$dir/xmp.list"
xargs cat <"$dir/xmp.list" >/dev/null
# Signed images: 1,000 copies of the credential fixtures under names of their
# own, for tavelin's JSON record and for the reference reader (WebAssembly under
# node, its packages installed from tests/c2pa/package-lock.json) in one process.
rm -rf "$dir/signed" && mkdir "$dir/signed"
i=0
n=0
while [ "$n" -lt 1000 ]; do
  for f in es256-v1 es384-v1 es512-v2 ps256-v2 ps384-v1 ps512-v2 ed25519-v2 after-image \
      two-manifests pixel-changed writer-ps256-v2; do
    [ "$n" -lt 1000 ] || break
    cp "$repo/tests/fixtures/credentials/$f.png" "$dir/signed/$f-$i.png"
    n=$((n + 1))
  done
  i=$((i + 1))
done
ls "$dir"/signed/*.png >"$dir/signed.list"
signed_images=$(wc -l <"$dir/signed.list")
reference=""
if command -v npm >/dev/null && mkdir -p "$dir/reference" &&
  cp tests/c2pa/package.json tests/c2pa/package-lock.json tests/c2pa/read_reference.mjs \
    "$dir/reference/" &&
  (cd "$dir/reference" && npm ci --no-audit --no-fund --ignore-scripts >/dev/null 2>&1); then
  reference=$dir/reference/read_reference.mjs
fi
# A tree of 50,000 small images in 50 x 10 directories of 100 each, for the walk
# of --recursive against find's.
if [ "$(cat "$dir/tree.stamp" 2>/dev/null)" != "$stamp" ]; then
  rm -rf "$dir/tree"
  python3 - "$dir/icon.png" "$dir/tree" <<'MAKE_TREE'
import os, sys
icon = open(sys.argv[1], "rb").read()
for top in range(50):
    for middle in range(10):
        directory = os.path.join(sys.argv[2], f"d{top:02}", f"e{middle}")
        os.makedirs(directory)
        for n in range(100):
            with open(os.path.join(directory, f"image-{n:03}.png"), "wb") as out:
                out.write(icon)
MAKE_TREE
  echo "$stamp" >"$dir/tree.stamp"
fi
cd "$dir"
cat large.png >/dev/null # into the page cache, as for dd
xargs -0 cat <corpus.list >/dev/null

# Each input must give a complete report (abrun also stops on any failure).
for f in icon.png large.png texts100k.png; do
  "$tavelin" "$f" >/dev/null
  pngcheck -t "$f" >/dev/null
done
for f in flood-sPLT-160k.png flood-tEXt-160k.png; do
  "$tavelin" "$f" >/dev/null
done

echo "timing (alternating rounds; medians) ..." >&2
small=$(./abrun "$small_rounds" \
  floor ./floor icon.png ::: \
  tavelin "$tavelin" --all icon.png ::: \
  pngcheck pngcheck -t icon.png)
startup=$(./abrun "$small_rounds" \
  static "$tavelin" --all icon.png ::: \
  packaged "$dir/packaged/tavelin" --all icon.png)
# The single run checks the large image's CRCs on eight threads; the corpus mode
# (--batch) checks them on one, as every image of a batch: the sequential skip.
large=$(./abrun "$large_rounds" \
  tavelin "$tavelin" large.png ::: \
  dd dd if=large.png of=/dev/null bs=1M ::: \
  exiftool exiftool large.png ::: \
  sequential "$tavelin" --batch --jobs 1 large.png)
scale=$(./abrun "$scale_rounds" \
  tavelin100k "$tavelin" texts100k.png ::: \
  tavelin200k "$tavelin" texts200k.png ::: \
  pngcheck100k pngcheck -t texts100k.png)
growth=$(./abrun "$scale_rounds" \
  sPLT40k "$tavelin" --quiet flood-sPLT-40k.png ::: \
  sPLT160k "$tavelin" --quiet flood-sPLT-160k.png ::: \
  tEXt40k "$tavelin" --quiet flood-tEXt-40k.png ::: \
  tEXt160k "$tavelin" --quiet flood-tEXt-160k.png)

# The corpus: some of its images are damaged on purpose (PngSuite), so every
# command ends with true, alike. corpus_floor opens, reads and closes the same
# files in one process, with threads as tavelin's workers (bench/corpus_floor.c),
# at one job and at tavelin's default, one per processor.
processors=$(nproc)
corpus=$(./abrun "$scale_rounds" \
  floor sh -c 'xargs -0 cat <corpus4.list >/dev/null' ::: \
  floor1 sh -c "./corpus_floor 1 corpus4.list >/dev/null; true" ::: \
  floor1safe sh -c "./corpus_floor --safe 1 corpus4.list >/dev/null; true" ::: \
  floorN sh -c "./corpus_floor $processors corpus4.list >/dev/null; true" ::: \
  pngcheck sh -c 'xargs -0 pngcheck -t <corpus4.list >/dev/null 2>&1; true' ::: \
  pngcheckP sh -c "xargs -0 -P$processors -n400 pngcheck -t <corpus4.list >/dev/null 2>&1; true" ::: \
  jobs1 sh -c "$tavelin --files-from corpus4.list --null --soif --jobs 1 >/dev/null 2>&1; true" ::: \
  jobsN sh -c "$tavelin --files-from corpus4.list --null --soif >/dev/null 2>&1; true" ::: \
  json1 sh -c "$tavelin --files-from corpus4.list --null --json --jobs 1 >/dev/null 2>&1; true" ::: \
  jsonN sh -c "$tavelin --files-from corpus4.list --null --json >/dev/null 2>&1; true" ::: \
  exif1 sh -c "$tavelin --files-from exif1k.list --json --jobs 1 >/dev/null" ::: \
  exifN sh -c "$tavelin --files-from exif1k.list --json >/dev/null")

# What an EXIF block costs: the JSON records of the 1,000 EXIF images against
# those of the same images without the chunk, at one job; and the EXIF floor
# (bench/exif_floor.c: the plainest program that hands each block to libexif and
# prints libexif's text of every tag) over the same two lists, for what libexif
# itself takes of it.
exifcost=$(./abrun "$scale_rounds" \
  exifjson "$tavelin" --files-from exif1k.list --json --jobs 1 ::: \
  plainjson "$tavelin" --files-from plain1k.list --json --jobs 1 ::: \
  exiffloor ./exif_floor --as-stored exif1k.list ::: \
  plainfloor ./exif_floor --as-stored plain1k.list)

# 1,000 images with an XMP packet each: JSON parses them, SOIF never reads them.
xmp=$(./abrun "$scale_rounds" \
  xmpjson "$tavelin" --files-from xmp.list --json --jobs 1 ::: \
  xmpsoif "$tavelin" --files-from xmp.list --soif --jobs 1)

# Generator images: the JSON record with the settings decoded, against the same
# bytes undecoded, and against SOIF, which never decodes them.
generation=$(./abrun "$scale_rounds" \
  graphjson "$tavelin" --files-from generation-graph.list --json --jobs 1 ::: \
  graphplain "$tavelin" --files-from generation-graph-undecoded.list --json --jobs 1 ::: \
  graphsoif "$tavelin" --files-from generation-graph.list --soif --jobs 1 ::: \
  textjson "$tavelin" --files-from generation-text.list --json --jobs 1 ::: \
  textplain "$tavelin" --files-from generation-text-undecoded.list --json --jobs 1)

# Signed images: tavelin at default jobs and at one job, and the reference reader
# over the same list in one node process (it reads one image at a time).
signed_reference=""
[ -n "$reference" ] && signed_reference="::: reference sh -c \"xargs node $reference <signed.list >/dev/null\""
signed=$(eval ./abrun "$signed_rounds" \
  signedN sh -c "'$tavelin --files-from signed.list --json >/dev/null'" ::: \
  signed1 sh -c "'$tavelin --files-from signed.list --json --jobs 1 >/dev/null'" \
  "$signed_reference")

# --- Metadata and credentials at scale (one block; its rows print below) ---
# A photo-sized image (1200 x 800 RGB, 2.6 MB) without and with the XMP packet
# exiftool writes for twenty common tags, each name listed 200 times (read from
# the page cache alike); 8,000 signed images (the 1,000 above, eight times over)
# at one job and at default jobs beside the plain corpus at both, so that the two
# speed-ups come from the same rounds.
metadata_rounds=${METADATA_ROUNDS:-7}
if [ ! -s photo-xmp.png ]; then
  python3 - photo.png <<'MAKE_PHOTO'
import struct, sys, zlib
width, height = 1200, 800
def chunk(kind, data):
    return (struct.pack(">I", len(data)) + kind + data +
            struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))
seed, rows = 12345, bytearray()
for y in range(height):
    rows.append(1)
    for x in range(width):
        seed = (seed * 1103515245 + 12345) & 0x7FFFFFFF
        n = (seed >> 16) & 15
        rows += bytes(((x + n) & 0xFF, (y + n) & 0xFF, ((x ^ y) + n) & 0xFF))
data = zlib.compress(bytes(rows), 6)
png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
for i in range(0, len(data), 65536):
    png += chunk(b"IDAT", data[i:i + 65536])
open(sys.argv[1], "wb").write(png + chunk(b"IEND", b""))
MAKE_PHOTO
  exiftool -q -o photo-xmp.png -XMP-dc:Title="Harbour at dusk" \
    -XMP-dc:Description="Boats moored along the quay at dusk" \
    -XMP-dc:Creator="Example Photographer" -XMP-dc:Subject=harbour -XMP-dc:Subject=boats \
    -XMP-dc:Subject=dusk -XMP-dc:Rights="Copyright 2026 example.org" \
    -XMP-xmp:CreatorTool="Example Editor 1.0" -XMP-xmp:CreateDate="2026:12:22 09:30:05+01:00" \
    -XMP-xmp:ModifyDate="2026:12:23 10:00:00+01:00" -XMP-xmp:Rating=4 \
    -XMP-photoshop:City=Lyon -XMP-photoshop:Country=France \
    -XMP-photoshop:Credit="Example Agency" -XMP-tiff:Make=Example -XMP-tiff:Model="Camera 1" \
    -XMP-exif:ExposureTime=1/125 -XMP-exif:FNumber=5.6 -XMP-exif:ISO=200 \
    -XMP-exif:FocalLength=35 \
    -XMP-iptcExt:DigitalSourceType=http://cv.iptc.org/newscodes/digitalsourcetype/digitalCapture \
    photo.png
fi
for which in photo photo-xmp; do
  awk -v n="$which.png" 'BEGIN { for (i = 0; i < 200; i++) print n }' >"$which.list"
done
"$tavelin" --json photo-xmp.png | grep -q '"xmp":\[' # the packet is read
for i in 1 2 3 4 5 6 7 8; do cat signed.list; done >signed8k.list
metadata=$(./abrun "$metadata_rounds" \
  photo sh -c "$tavelin --files-from photo.list --json --jobs 1 >/dev/null" ::: \
  photoxmp sh -c "$tavelin --files-from photo-xmp.list --json --jobs 1 >/dev/null" ::: \
  signed8k1 sh -c "$tavelin --files-from signed8k.list --json --jobs 1 >/dev/null" ::: \
  signed8kN sh -c "$tavelin --files-from signed8k.list --json >/dev/null" ::: \
  plain1 sh -c "$tavelin --files-from corpus4.list --null --soif --jobs 1 >/dev/null 2>&1; true" ::: \
  plainN sh -c "$tavelin --files-from corpus4.list --null --soif >/dev/null 2>&1; true")
# --- end of the metadata and credentials block ---

# The walk of --recursive against find's walk feeding the list: the same images
# and reports, the default format and jobs; and at one job against the plain
# walk that reads the same files (corpus_floor --walk).
walk=$(./abrun "$scale_rounds" \
  walk sh -c "$tavelin -r tree >/dev/null 2>&1; true" ::: \
  find sh -c "find tree -name '*.png' -print0 | $tavelin --files-from - --null >/dev/null 2>&1; true" ::: \
  walk1 sh -c "$tavelin -r tree --soif --jobs 1 >/dev/null 2>&1; true" ::: \
  walkfloor ./corpus_floor --walk tree)

# Peak resident set size in KiB, as GNU time reports it, alternating as well.
: >memory.txt
i=0
while [ "$i" -lt "$memory_rounds" ]; do
  /usr/bin/time -f "icon %M" "$tavelin" --all icon.png 2>>memory.txt >/dev/null
  /usr/bin/time -f "large %M" "$tavelin" --all large.png 2>>memory.txt >/dev/null
  /usr/bin/time -o memory.txt -a -f "names1k %M" "$tavelin" --files-from names1k.list \
    --soif >/dev/null 2>&1 || true
  /usr/bin/time -o memory.txt -a -f "names100k %M" "$tavelin" --files-from names100k.list \
    --soif >/dev/null 2>&1 || true
  /usr/bin/time -o memory.txt -a -f "ztxt %M" "$tavelin" --json --text-limit 64M \
    ztxt8m.png >/dev/null 2>&1 || true
  for jobs in 1 4; do
    /usr/bin/time -o memory.txt -a -f "ztxt64j$jobs %M" "$tavelin" --json --text-limit 64M \
      --files-from ztxt8m.list --jobs $jobs >/dev/null 2>&1 || true
  done
  i=$((i + 1))
done
memory=$(for which in icon large names1k names100k ztxt ztxt64j1 ztxt64j4; do
  printf '%s ' "$which"
  awk -v w="$which" '$1 == w { print $2 }' memory.txt | sort -n |
    awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)], v[1], v[NR], NR }'
done)

median() { # median of a named command in a figure
  printf '%s\n' "$1" | awk -v name="$2" '$1 == name { print $2 }'
}
cpu_median() { # its median processor time (user and system)
  printf '%s\n' "$1" | awk -v name="$2" '$1 == name { print $6 }'
}
# The ratio of two commands of one figure taken round by round, A/B (or, given
# C and D, the ratio of ratios (A/B)/(C/D)): its median, first and third
# quartile. KIND "cpu" takes the processor times instead of the wall times.
ratio_spread() { # figure, kind, A, B [, C, D]
  printf '%s\n' "$1" | awk -v kind="$2" -v a="$3" -v b="$4" -v c="${5:-}" -v d="${6:-}" '
    function q(p,   at, low) {
      at = p * (n - 1); low = int(at)
      return low + 1 >= n ? v[n - 1] : v[low] + (at - low) * (v[low + 1] - v[low])
    }
    $1 == kind { for (i = 3; i <= NF; i++) t[$2, i - 3] = $i; n = NF - 2 }
    END {
      for (i = 0; i < n; i++) {
        v[i] = t[a, i] / t[b, i]
        if (c != "") v[i] /= t[c, i] / t[d, i]
      }
      for (i = 1; i < n; i++) { # insertion sort: 30 to 500 rounds
        x = v[i]
        for (j = i - 1; j >= 0 && v[j] > x; j--) v[j + 1] = v[j]
        v[j + 1] = x
      }
      printf "%.4f %.4f %.4f\n", q(0.5), q(0.25), q(0.75)
    }'
}

printf '\n%-44s %12s %12s %7s %15s %s\n' "figure (medians)" "tavelin" "reference" "ratio" \
  "(quartiles)" "target"
# One row: the medians of the two commands, the median of their ratio round by
# round and its quartiles, and the target: met when the whole spread between the
# quartiles meets it, MISSED when the median does not, "spread crosses" when the
# median meets it and a quartile does not. No target: a breakdown row.
prow() { # label, op, target, unit, figure, kind, A, B [, C, D]
  label=$1 op=$2 target=$3 unit=$4 figure=$5 kind=$6
  shift 6
  if [ $# -eq 4 ]; then # a ratio of ratios: each side shown as its median ratio
    a=$(ratio_spread "$figure" "$kind" "$1" "$2" | cut -d' ' -f1)
    b=$(ratio_spread "$figure" "$kind" "$3" "$4" | cut -d' ' -f1)
  elif [ "$kind" = cpu ]; then
    a=$(cpu_median "$figure" "$1") b=$(cpu_median "$figure" "$2")
  else
    a=$(median "$figure" "$1") b=$(median "$figure" "$2")
  fi
  spread=$(ratio_spread "$figure" "$kind" "$@")
  awk -v label="$label" -v a="$a" -v b="$b" -v unit="$unit" -v op="$op" -v target="$target" \
    -v spread="$spread" 'BEGIN {
    split(spread, r, " ")
    ratio = r[1]; low = r[2]; high = r[3]
    verdict = ""
    if (target != "") {
      if (op == ">=") { median_met = ratio >= target; all_met = low >= target }
      else if (op == "<=") { median_met = ratio <= target; all_met = high <= target }
      else { median_met = ratio < target; all_met = high < target }
      verdict = sprintf("%s %s %s", op, target,
                        all_met ? "met" : (median_met ? "spread crosses" : "MISSED"))
    }
    printf "%-44s %9.3f %-2s %9.3f %-2s %7.3f (%5.3f-%5.3f) %s\n", label, a, unit, b, unit,
           ratio, low, high, verdict
  }'
}
# A row of peak memory: the medians, and the lowest and highest of the rounds.
mrow() { # label, op, target, A's line, B's value and lowest and highest (or a number)
  awk -v label="$1" -v op="$2" -v target="$3" -v a="$4" -v b="$5" 'BEGIN {
    split(a, x, " "); n = split(b, y, " ")
    if (n == 1) { y[2] = y[1]; y[3] = y[1] }
    ratio = x[1] / y[1]; low = x[2] / y[3]; high = x[3] / y[2]
    verdict = ""
    if (target != "")
      verdict = sprintf("%s %s %s", op, target,
                        (high <= target) ? "met" : (ratio <= target) ? "spread crosses" : "MISSED")
    printf "%-44s %9d %-2s %9d %-2s %7.3f (%5.3f-%5.3f) %s\n", label, x[1], "KB", y[1], "KB",
           ratio, low, high, verdict
  }'
}
memory_of() { # median, lowest and highest of a memory line
  printf '%s\n' "$memory" | awk -v name="$1" '$1 == name { print $2, $3, $4 }'
}
prow "icon: tavelin --all / static C floor" "<=" 1.1 ms "$small" rounds tavelin floor
prow "icon: tavelin --all / pngcheck -t" "<" 1 ms "$small" rounds tavelin pngcheck
prow "351 MB: tavelin (all CRCs) / dd bs=1M" "<=" 0.8 ms "$large" rounds tavelin dd
for which in tavelin sequential dd; do
  awk -v label="351 MB: $which, wall / processor time" -v a="$(median "$large" $which)" \
    -v b="$(cpu_median "$large" $which)" 'BEGIN {
    printf "%-44s %9.3f %-2s %9.3f %-2s\n", label, a, "ms", b, "ms" }'
done
# The processor time of one run each (user and system, every thread, starting
# the CRC threads included), the single run's eight threads against --batch's
# one, round by round.
prow "351 MB: processor time, 8 threads / 1" "" "" ms "$large" cpu tavelin sequential
prow "351 MB: tavelin / exiftool (no CRCs)" "<" 1 ms "$large" rounds tavelin exiftool
prow "texts: tavelin 200,000 / tavelin 100,000" "<=" 2.2 ms "$scale" rounds tavelin200k \
  tavelin100k
prow "texts: tavelin 100,000 / pngcheck -t" "<=" 1.5 ms "$scale" rounds tavelin100k \
  pngcheck100k
prow "sPLT: tavelin 160,000 / 40,000 chunks" "<" 5 ms "$growth" rounds sPLT160k sPLT40k
prow "tEXt: tavelin 160,000 / 40,000 chunks" "<" 5 ms "$growth" rounds tEXt160k tEXt40k
# Memory is held to a fixed budget whatever the image's size; the threads that
# check a large image's CRCs each take a buffer and a stack of their own, which
# the icon's run never starts, so the two differ by those.
mrow "peak RSS: 351 MB image / 2 MiB budget" "<=" 1 "$(memory_of large)" 2048
mrow "peak RSS: 351 MB image / icon" "" "" "$(memory_of large)" "$(memory_of icon)"
echo "corpus: $corpus_images images, four times over; $processors processors"
prow "corpus: --jobs 1 / xargs cat" "<=" 1.5 ms "$corpus" rounds jobs1 floor
prow "corpus: --jobs 1 / pngcheck -t, one process" "<=" 0.4 ms "$corpus" rounds jobs1 pngcheck
prow "corpus: default jobs / pngcheck -t -P -n400" "<=" 0.5 ms "$corpus" rounds jobsN \
  pngcheckP
if [ "$processors" -ge 8 ]; then
  prow "corpus: --jobs 1 / default jobs (speed-up)" ">=" 4 ms "$corpus" rounds jobs1 jobsN
fi
prow "corpus: --json / --soif, --jobs 1" "<=" 1.3 ms "$corpus" rounds json1 jobs1
# The floor: the plainest reader of the same files in one process, at the same
# number of threads (bench/corpus_floor.c).
prow "corpus: --jobs 1 / in-process floor, 1 job" "<=" 1.3 ms "$corpus" rounds jobs1 floor1
prow "corpus: --json --jobs 1 / floor, 1 job" "<=" 1.3 ms "$corpus" rounds json1 floor1
prow "corpus: default jobs / floor, $processors jobs" "<=" 1.3 ms "$corpus" rounds jobsN floorN
prow "corpus: --json, default / floor, $processors jobs" "<=" 1.3 ms "$corpus" rounds jsonN \
  floorN
# What the safety costs: the system calls that keep the corpus mode from ever
# opening a device or a FIFO (a stat before the open, an fstat after it), paid
# by the safe floor as well; and tavelin against that floor.
prow "corpus: safe floor / in-process floor, 1 job" "" "" ms "$corpus" rounds floor1safe floor1
prow "corpus: --jobs 1 / safe in-process floor" "" "" ms "$corpus" rounds jobs1 floor1safe
prow "corpus: speed-up, tavelin / floor's own" ">=" 0.8 x "$corpus" rounds jobs1 jobsN \
  floor1 floorN
# 1,000 camera EXIF blocks (35 tags each, read eight times over) in JSON: the
# speed-up over the jobs against the corpus's own in the same run, and the time
# per image at one job.
prow "EXIF: speed-up, 1,000 EXIF images / corpus" ">=" 0.8 x "$corpus" rounds exif1 exifN \
  jobs1 jobsN
awk -v a="$(median "$corpus" exif1)" 'BEGIN {
  printf "%-44s %9.3f %-2s\n", "EXIF: --json --jobs 1, per image with a block", a / 8, "us" }'
prow "EXIF: --json, 1,000 EXIF images / no eXIf" "<=" 2 ms "$exifcost" rounds exifjson \
  plainjson
prow "EXIF floor: libexif's texts / reads alone" "" "" ms "$exifcost" rounds exiffloor \
  plainfloor
# The least that ratio could be with libexif's own work added to the images'
# without it: (no eXIf + floor's EXIF - floor without) / no eXIf, round by round.
printf '%s\n' "$exifcost" | awk '
  function q(p,   at, low) {
    at = p * (n - 1); low = int(at)
    return low + 1 >= n ? v[n - 1] : v[low] + (at - low) * (v[low + 1] - v[low])
  }
  $1 == "rounds" { for (i = 3; i <= NF; i++) t[$2, i - 3] = $i; n = NF - 2 }
  END {
    for (i = 0; i < n; i++)
      v[i] = (t["plainjson", i] + t["exiffloor", i] - t["plainfloor", i]) / t["plainjson", i]
    for (i = 1; i < n; i++) {
      x = v[i]
      for (j = i - 1; j >= 0 && v[j] > x; j--) v[j + 1] = v[j]
      v[j + 1] = x
    }
    printf "%-44s %9s %-2s %9s %-2s %7.3f (%5.3f-%5.3f)\n",
           "EXIF: no eXIf + libexif floor / no eXIf", "", "", "", "", q(0.5), q(0.25), q(0.75)
  }'
prow "xmp: 1,000 packets of 4-8 KB, --json / --soif" "" "" ms "$xmp" rounds xmpjson xmpsoif
awk -v a="$(median "$xmp" xmpjson)" -v b="$(median "$xmp" xmpsoif)" 'BEGIN {
  printf "%-44s %9.1f %-2s <= 100 %s (medians)\n", "xmp: JSON time per packet (difference / 1,000)",
         (a - b), "us", (a - b) <= 100 ? "met" : "MISSED" }'
prow "graphs: 1,000 --json / same undecoded" "<=" 1.3 ms "$generation" rounds graphjson \
  graphplain
prow "graphs: 1,000 --json / --soif" "" "" ms "$generation" rounds graphjson graphsoif
prow "parameters: 1,000 --json / same undecoded" "" "" ms "$generation" rounds textjson \
  textplain
prow "walk: tavelin -r / find | tavelin, 50,000" "" "" ms "$walk" rounds walk find
prow "walk: -r --soif --jobs 1 / walk floor" "" "" ms "$walk" rounds walk1 walkfloor
mrow "peak RSS: batch of 100,000 / 1,000 names" "<=" 2 "$(memory_of names100k)" \
  "$(memory_of names1k)"
# A batch of 64 images of 8 MiB of text each, against one run on one of them:
# the peak, and the peak over jobs times the single run's.
for jobs in 1 4; do
  mrow "peak RSS: 64 x 8 MiB zTXt --jobs $jobs / $jobs x one" "" "" \
    "$(memory_of ztxt64j$jobs)" "$(memory_of ztxt | awk -v j=$jobs '{ print j * $1, j * $2, j * $3 }')"
done
awk -v n="$signed_images" -v t="$(median "$signed" signedN)" -v t1="$(median "$signed" signed1)" 'BEGIN {
  printf "%-44s %9.0f /s (--jobs 1: %.0f /s)\n", "signed: " n " images, --json, default jobs",
         n / (t / 1000), n / (t1 / 1000) }'
if [ -n "$reference" ]; then
  prow "signed: reference reader / tavelin --jobs 1" ">=" 10 ms "$signed" rounds reference \
    signed1
fi
prow "icon: packaged (shared libpng) / static" "" "" ms "$startup" rounds packaged static

# --- Metadata and credentials at scale: the rows ---
prow "xmp photo: --json, exiftool XMP / none" "<=" 3 ms "$metadata" rounds photoxmp photo
prow "signed: speed-up, 8,000 signed / corpus's" ">=" 0.8 x "$metadata" rounds \
  signed8k1 signed8kN plain1 plainN
prow "signed: processor time, default jobs / 1" "" "" ms "$metadata" cpu signed8kN signed8k1
prow "corpus: processor time, default jobs / 1" "" "" ms "$metadata" cpu plainN plain1
# --- end of the metadata and credentials rows ---
printf '\nmedian, first and third quartile in ms, rounds:\n'
printf '%s\n' "$small" "$startup" "$large" "$scale" "$growth" "$corpus" "$xmp" "$generation" \
  "$signed" "$walk" "$metadata" | grep -v '^rounds \|^cpu '
printf 'peak RSS in KiB (GNU time): median, lowest, highest, rounds:\n%s\n' "$memory"
printf 'machine: %s, %s cores, load average %s\n' \
  "$(awk -F': ' '/model name/ { print $2; exit }' /proc/cpuinfo)" "$(nproc)" \
  "$(cut -d' ' -f1-3 /proc/loadavg)"
