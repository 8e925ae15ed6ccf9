#!/bin/sh
# Load: COUNT invocations of the tool over the given images, once one after the
# other and once with PARALLEL at a time through xargs; the standard output,
# standard error and exit status of every invocation must be the same both ways.
# The tool keeps no shared state, so any difference means a temporary file, a lock
# or a race crept in.
# Usage: load_test.sh BINARY COUNT PARALLEL IMAGE...
set -eu

# One invocation: results directory, index, image, options.
run_one() {
  dir=$1 index=$2 image=$3
  shift 3
  "$TAVELIN" "$@" "$image" >"$dir/$index.out" 2>"$dir/$index.err" && status=0 || status=$?
  echo "$status" >"$dir/$index.status"
}
if [ "$1" = --one ]; then # how xargs runs one invocation
  shift
  run_one "$@"
  exit 0
fi

binary=$1 count=$2 parallel=$3
shift 3
work=$(mktemp -d "${TMPDIR:-/tmp}/tavelin-load-XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir "$work/sequential" "$work/parallel"

# One line per invocation: index, image, then the options. The options cycle
# through every format, so each image is reported in all of them.
i=0
while [ "$i" -lt "$count" ]; do
  for image in "$@"; do
    [ "$i" -lt "$count" ] || break
    case $((i % 5)) in
    0) options="--all" ;;
    1) options="--soif" ;;
    2) options="--html --all" ;;
    3) options="--xrdf --uri http://example.org/image.png" ;;
    4) options="--quiet" ;;
    esac
    echo "$i $image $options"
    i=$((i + 1))
  done
done >"$work/invocations"

export TAVELIN="$binary"
while read -r line; do
  # shellcheck disable=SC2086 # the line is split into its words on purpose
  run_one "$work/sequential" $line
done <"$work/invocations"
sed "s|^|--one $work/parallel |" "$work/invocations" |
  xargs -P "$parallel" -L 1 sh "$0"

runs=$(ls "$work/parallel" | grep -c '\.status$')
if [ "$runs" -ne "$count" ]; then
  echo "FAIL: $runs of $count parallel invocations left a result" >&2
  exit 1
fi
if ! diff -r "$work/sequential" "$work/parallel" >"$work/differences"; then
  echo "FAIL: parallel results differ from the sequential ones:" >&2
  head -40 "$work/differences" >&2
  exit 1
fi
complete=$(cat "$work"/sequential/*.status | grep -c '^0$' || true)
failed=$(cat "$work"/sequential/*.status | grep -c '^1$' || true)
if [ "$((complete + failed))" -ne "$count" ] || [ "$complete" -eq 0 ]; then
  echo "FAIL: statuses other than 0 and 1, or no complete report" >&2
  exit 1
fi
echo "$count invocations, $parallel in parallel: identical to the sequential runs" \
  "($complete complete reports, $failed read errors)"
