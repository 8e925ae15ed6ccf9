#!/bin/sh
# Growth of the run time with the chunk count, per chunk class: for each binary,
# the median wall time on an image with BASE chunks of one class and on one with
# 4 x BASE, and their ratio. Every class is one run of bench/abrun.c, which
# alternates all the commands of the class round after round, so the binaries
# are compared side by side. A run linear in the file gives a ratio of 4 at most
# (less while start-up weighs in); one that grows with the square, 16.
#
#   bench/growth.sh BASE ROUNDS NAME=BINARY... [-- CLASS...]
#
# Without classes, every class of `make_inputs flood` is timed. The inputs and
# the helper programs go to $TAVELIN_BENCH_DIR (default /var/tmp/tavelin-bench).
set -eu
cd "$(dirname "$0")/.."
dir=${TAVELIN_BENCH_DIR:-/var/tmp/tavelin-bench}
if [ $# -lt 3 ]; then
  echo "usage: bench/growth.sh BASE ROUNDS NAME=BINARY... [-- CLASS...]" >&2
  exit 2
fi
base=$1
rounds=$2
shift 2
binaries=""
while [ $# -gt 0 ] && [ "$1" != "--" ]; do
  binaries="$binaries $1"
  shift
done
[ $# -gt 0 ] && shift
classes=${*:-"bKGD cHRM eXIf gAMA hIST iCCP iTXt oFFs pCAL pHYs sBIT sCAL sPLT sRGB
  tEXt tIME tRNS zTXt prIv prIv-after tEXt-after zTXt-after IDAT-run"}

mkdir -p "$dir"
cc -O2 -o "$dir/make_inputs" bench/make_inputs.c -lz
cc -O2 -o "$dir/abrun" bench/abrun.c
large=$((base * 4))

printf '%-11s' "class"
for b in $binaries; do
  printf ' | %-8s %9s %9s %6s' "${b%%=*}" "$base" "$large" "ratio"
done
printf '\n'
for class in $classes; do
  small_png=$dir/flood-$class-$base.png
  large_png=$dir/flood-$class-$large.png
  "$dir/make_inputs" flood "$small_png" "$class" "$base"
  "$dir/make_inputs" flood "$large_png" "$class" "$large"
  set --
  for b in $binaries; do
    [ $# -gt 0 ] && set -- "$@" :::
    set -- "$@" "${b%%=*}-1x" "${b#*=}" --quiet "$small_png" ::: \
      "${b%%=*}-4x" "${b#*=}" --quiet "$large_png"
  done
  medians=$("$dir/abrun" "$rounds" "$@")
  printf '%-11s' "$class"
  for b in $binaries; do
    printf '%s\n' "$medians" | awk -v name="${b%%=*}" '
      $1 == name "-1x" { small = $2 } $1 == name "-4x" { large = $2 }
      END { printf " | %-8s %6.1f ms %6.1f ms %6.2f", "", small, large, large / small }'
  done
  printf '\n'
  rm -f "$small_png" "$large_png"
done
