#!/bin/bash
# A document's option list is the one that option_docs writes from the option
# table: its lines, from the first (the begin marker) to the last (the end
# marker), stand once in DOCUMENT, unchanged. A README without the begin marker
# has no option table yet: the test is skipped (status 77). The manual and the
# completion must have theirs.
# Usage: option_docs_test.sh OPTION_DOCS PART DOCUMENT   (PART: man, completion, readme)
set -u
generator=$1 part=$2 document=$3
if ! expected=$("$generator" "$part"); then
  echo "FAIL: $generator $part could not write the $part part" >&2
  exit 1
fi
begin=$(head -n 1 <<<"$expected") end=$(tail -n 1 <<<"$expected")
count=$(grep -cxF -- "$begin" "$document")
if [ "$count" = 0 ] && [ "$part" = readme ]; then
  echo "SKIP: $document has no option table: it begins with a line '$begin'" \
    "and ends with a line '$end' (scripts/option-docs writes what lies between)"
  exit 77
fi
if [ "$count" != 1 ]; then
  echo "FAIL: $document has the line '$begin' $count times, not once" >&2
  exit 1
fi
# The markers reach awk through the environment: -v would read their backslashes
# as escapes.
found=$(BEGIN_LINE=$begin END_LINE=$end awk '
  $0 == ENVIRON["BEGIN_LINE"] { on = 1 }
  on { print }
  on && $0 == ENVIRON["END_LINE"] { exit }' "$document")
if [ "$found" != "$expected" ]; then
  echo "FAIL: the option list in $document is not the option table's" \
    "(scripts/option-docs writes it; edit the table, src/command_line/option_table.cpp):" >&2
  diff -u --label "from the option table" --label "$document" <(echo "$expected") \
    <(echo "$found") >&2
  exit 1
fi
echo "$document: the option list is the option table's ($(wc -l <<<"$expected") lines)"
