#!/bin/bash
# The cluster driver against tavelin alone, side by side: a list of PATHS image
# paths (the machine's own PNGs under /usr/share/icons and /usr/share/doc,
# repeated), reported by
#   A: tavelin --files-from LIST --null --json --jobs 1
#   B: contrib/cluster/dask_corpus.py --workers N --partition-size P (its own
#      local cluster), for each N of WORKERS and each P of PARTITIONS
#   E: the driver over one path, with the largest N: the cost of a run that has
#      nothing to do (Python and Dask start, the cluster starts and stops)
# in alternating rounds (A, each B, E), ROUNDS times, after one warm-up run that
# brings the files into the page cache. Every round checks that each B's output
# is A's, byte for byte. Prints the medians: wall and CPU time (the driver's
# includes its workers and their tavelin runs) and the driver's run phase (its
# own timing, from the cluster ready to the last record written), with the
# images per second and the cost per image over tavelin's of that phase: with
# one worker, the engine's cost per image.
# Usage: bench/dask_bench.sh
#   (environment: WORKERS="1 4" PARTITIONS="1000 5000" ROUNDS=5 PATHS=50000)
set -eu
cd "$(dirname "$0")/.."
WORKERS=${WORKERS:-"1 4"}
PARTITIONS=${PARTITIONS:-"1000 5000"}
ROUNDS=${ROUNDS:-5}
PATHS=${PATHS:-50000}
tavelin=$PWD/build/tavelin
python=/usr/bin/python3
[ -x "$tavelin" ] || make -s build >/dev/null
scripts/ensure-deps python3-distributed >/dev/null

work=$(mktemp -d "${TMPDIR:-/tmp}/tavelin-dask-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
find /usr/share/icons /usr/share/doc -name '*.png' -type f -print0 | sort -z >"$work/found"
$python - "$work/found" "$PATHS" "$work/paths" <<'EOF'
import sys
found = [p for p in open(sys.argv[1], "rb").read().split(b"\0") if p]
if not found:
    sys.exit("no PNG under /usr/share/icons or /usr/share/doc")
count = int(sys.argv[2])
with open(sys.argv[3], "wb") as out:
    out.write(b"".join(found[n % len(found)] + b"\0" for n in range(count)))
print(f"{len(found)} PNG files, repeated to {count} paths", file=sys.stderr)
EOF
bytes=$(tr '\0' '\n' <"$work/found" | xargs -d '\n' stat -c %s | awk '{ s += $1 } END { print s }')
files=$(tr -cd '\0' <"$work/found" | wc -c)

# One timed command: appends "wall user sys" to FILE. Usage: timed FILE CMD...
timed() {
  local file=$1
  shift
  local TIMEFORMAT='%R %U %S'
  { time "$@" >/dev/null 2>>"$work/stderr"; } 2>>"$file.raw"
  tail -1 "$file.raw" >>"$file"
}
run_tavelin() { "$tavelin" --files-from "$work/paths" --null --json --jobs 1 >"$work/a.jsonl" 2>/dev/null || [ $? = 1 ]; }
run_driver() { # WORKERS PARTITION
  "$python" contrib/cluster/dask_corpus.py --workers "$1" --partition-size "$2" --list "$work/paths" \
    --null --output "$work/b.jsonl" --quiet --tavelin "$tavelin" 2>"$work/driver.err" || [ $? = 1 ]
  sed -n 's/.* \([0-9.]*\) s (\([0-9.]*\) s to reach the cluster)$/\1 \2/p' "$work/driver.err" \
    >>"$work/run-$1-$2"
}
most=$(printf '%s\n' $WORKERS | sort -n | tail -1)

run_empty() {
  "$python" contrib/cluster/dask_corpus.py --workers "$most" --list "$work/one" --null \
    --output "$work/e.jsonl" --quiet --tavelin "$tavelin" 2>/dev/null || [ $? = 1 ]
}
head -z -n 1 "$work/paths" >"$work/one"

run_tavelin # warm-up: the files into the page cache
run_driver "$most" "${PARTITIONS%% *}"
rm -f "$work"/run-*
for round in $(seq "$ROUNDS"); do
  timed "$work/time-tavelin" run_tavelin
  for workers in $WORKERS; do
    for partition in $PARTITIONS; do
      timed "$work/time-driver-$workers-$partition" run_driver "$workers" "$partition"
      cmp -s "$work/a.jsonl" "$work/b.jsonl" || {
        echo "dask_bench: round $round, $workers workers, partitions of $partition:" \
          "the driver's output differs from tavelin's" >&2
        exit 1
      }
    done
  done
  timed "$work/time-empty" run_empty
  echo "round $round of $ROUNDS done" >&2
done

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
col() { awk -v c="$2" '{ print $c }' "$1" | median; }
cpu() { awk '{ print $2 + $3 }' "$1" | median; }
a_wall=$(col "$work/time-tavelin" 1)
a_cpu=$(cpu "$work/time-tavelin")
echo
echo "$PATHS paths ($files PNG files, $bytes bytes, repeated), $ROUNDS alternating rounds, medians;"
echo "$(nproc) processors, load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo
echo "| run | wall s | CPU s | wall / tavelin | run phase s | images/s in it | run phase less tavelin, µs per image |"
echo "|---|---|---|---|---|---|---|"
printf '| tavelin --files-from, --jobs 1 | %.3f | %.3f | 1.00 | %.3f | %.0f | |\n' "$a_wall" "$a_cpu" \
  "$a_wall" "$(awk -v w="$a_wall" -v k="$PATHS" 'BEGIN { print k / w }')"
for workers in $WORKERS; do
  for partition in $PARTITIONS; do
    key=$workers-$partition
    b_wall=$(col "$work/time-driver-$key" 1)
    b_cpu=$(cpu "$work/time-driver-$key")
    b_run=$(awk '{ print $1 - $2 }' "$work/run-$key" | median)
    awk -v p="$partition" -v n="$workers" -v aw="$a_wall" -v bw="$b_wall" -v bc="$b_cpu" \
      -v br="$b_run" -v k="$PATHS" 'BEGIN {
        printf "| driver, %d worker%s, partitions of %d | %.3f | %.3f | %.2f | %.3f | %.0f | %.1f |\n",
          n, (n > 1 ? "s" : ""), p, bw, bc, bw / aw, br, k / br, (br - aw) / k * 1e6 }'
  done
done
printf '| driver over 1 path, %d workers (empty run) | %.3f | %.3f | | | | |\n' "$most" \
  "$(col "$work/time-empty" 1)" "$(cpu "$work/time-empty")"
echo
awk -v aw="$a_wall" -v ac="$a_cpu" -v k="$PATHS" 'BEGIN {
  printf "tavelin alone: %.1f µs wall and %.1f µs CPU per image, %.0f images/s on one core\n",
    aw / k * 1e6, ac / k * 1e6, k / aw }'
