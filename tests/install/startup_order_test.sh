#!/bin/bash
# Every name of cmake/startup-order.txt is a function or variable of the static
# program: a name the code no longer has is a stale list (the link does not warn
# of it), to be written again with scripts/startup-order.
# Usage: startup_order_test.sh TAVELIN ORDER_FILE
set -euo pipefail
tavelin=$1 order=$2
defined=$(mktemp)
trap 'rm -f "$defined"' EXIT
nm --defined-only "$tavelin" | awk '{ print $3 }' | sort -u >"$defined"
stale=$(sort -u "$order" | comm -23 - "$defined")
if [ -n "$stale" ]; then
  echo "names in $order that $tavelin does not define (run scripts/startup-order):" >&2
  printf '  %s\n' $stale >&2
  exit 1
fi
echo "$(wc -l <"$order") names, all defined"
