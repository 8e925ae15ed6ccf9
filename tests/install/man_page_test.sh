#!/bin/bash
# The manual page renders without a single groff warning, names the program's
# version, and its OPTIONS section lists every option that --help lists, and
# only options that the program takes.
# Usage: man_page_test.sh MAN_PAGE TAVELIN_BINARY
set -u
page=$1 binary=$2
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

warnings=$(groff -man -Tutf8 -ww -z "$page" 2>&1 >/dev/null)
[ -z "$warnings" ] || fail "groff warns about $page:"$'\n'"$warnings"

# The page names the version the program prints.
program_version=$("$binary" --version 2>&1 | awk '{ print $2 }')
page_version=$(sed -n 's/^\.TH [^"]*"[^"]*" "tavelin \([^"]*\)".*/\1/p' "$page")
[ "$page_version" = "$program_version" ] ||
  fail "the page is for version '$page_version', the program is $program_version"

# Options of the help text: the first word of each line indented by two blanks.
help_options=$("$binary" --help 2>&1 >/dev/null | sed -n 's/^  \(-[^ ]*\).*/\1/p' | sort)
[ -n "$help_options" ] || fail "no options found in the --help text"

# Options of the manual page: the tag line after each .TP in the OPTIONS section,
# first word, with the font escapes removed and \- read as a dash.
man_options=$(awk '
  /^\.SH/ { in_options = ($0 ~ /^\.SH "?OPTIONS"?$/); next }
  in_options && tag { print; tag = 0; next }
  in_options && /^\.TP/ { tag = 1 }' "$page" |
  sed -e 's/^\.[A-Z]* *//' -e 's/\\f[BIRP]//g' -e 's/\\-/-/g' -e 's/"//g' |
  awk '{ print $1 }' | sort)
[ -n "$man_options" ] || fail "no options found in the OPTIONS section of $page"

# Every option of the help text is on the page. The page also documents the
# options that the help text leaves to it (the corpus mode, JSON, the text
# limit): each of those must be one the program takes.
only_in_help=$(comm -23 <(echo "$help_options") <(echo "$man_options"))
[ -z "$only_in_help" ] || fail "options of --help missing from the page: $only_in_help"
for option in $(comm -13 <(echo "$help_options") <(echo "$man_options")); do
  if "$binary" "$option" 2>&1 >/dev/null </dev/null | grep -q 'invalid option'; then
    fail "the page documents $option, which the program does not take"
  fi
done

[ $failures = 0 ] && echo "manual page checks passed:" $man_options
exit $((failures > 0))
