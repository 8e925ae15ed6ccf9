#!/bin/bash
# The manual page and the bash completion name the options the program takes, no
# more and no fewer. The program's own list is its --help text, which prints every
# entry of its option table: "--name" or "--name ARG" on lines indented by two blanks.
# Usage: option_lists_test.sh TAVELIN_BINARY MAN_PAGE COMPLETION_FILE
set -u
binary=$1 page=$2 completion=$(realpath "$3")
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
# Lines of $1 that $2 lacks, blank-separated.
missing_from() { comm -23 <(sort -u <<<"$1") <(sort -u <<<"$2") | tr '\n' ' '; }
# shellcheck disable=SC2001 # one name per line of a list, not one word
names_of() { sed 's/ .*//' <<<"$1"; } # "--uri URI" -> "--uri"

help_text=$("$binary" --help 2>&1 >/dev/null)
table=$(sed -n 's/^  \(--[a-z][-a-z]*\)\( [A-Z][A-Z]*\)\{0,1\}  .*/\1\2/p' <<<"$help_text")
[ "$(wc -l <<<"$table")" -ge 8 ] || fail "too few options found in --help:"$'\n'"$help_text"
table_names=$(names_of "$table")
valued_names=$(grep ' ' <<<"$table" | sed 's/ .*//')

# --- Manual page --------------------------------------------------------------
# Each tag line after a .TP in OPTIONS, as "--name ARG": the macro dropped, \- read
# as a dash, quotes removed.
page_options=$(awk '
  /^\.SH/ { in_options = ($0 ~ /^\.SH "?OPTIONS"?$/); next }
  in_options && tag { print; tag = 0; next }
  in_options && /^\.TP/ { tag = 1 }' "$page" |
  sed -e 's/^\.[A-Z]* *//' -e 's/\\f[BIRP]//g' -e 's/\\-/-/g' -e 's/"//g' -e 's/  */ /g' \
    -e 's/ $//')
[ -n "$page_options" ] || fail "no options found in the OPTIONS section of $page"
gap=$(missing_from "$table" "$page_options")
[ -z "$gap" ] || fail "options (with their argument) missing from OPTIONS in $page: $gap"
gap=$(missing_from "$page_options" "$table")
[ -z "$gap" ] || fail "OPTIONS in $page has entries that --help does not list: $gap"

synopsis_names=$(awk '/^\.SH/ { in_synopsis = ($0 ~ /^\.SH "?SYNOPSIS"?$/); next }
  in_synopsis' "$page" | sed 's/\\-/-/g' | grep -o -- '--[a-z][-a-z]*')
gap=$(missing_from "$synopsis_names" "$table_names")
[ -z "$gap" ] || fail "the SYNOPSIS of $page names options the program lacks: $gap"

# --- Completion ---------------------------------------------------------------
# Every option word the script's code names (comments left out), in either form.
code=$(sed 's/\(^\|[[:space:]]\)#.*//' "$completion")
script_names=$(grep -o -E -- '(^|[^-[:alnum:]])--?[a-z][-a-z]+' <<<"$code" |
  sed -E 's/^[^-]*-{1,2}/--/' | sort -u)
gap=$(missing_from "$script_names" "$table_names")
[ -z "$gap" ] || fail "$completion names options the program lacks: $gap"

# What the completion offers for the line typed so far, the cursor at its end.
offers() {
  local typed=$1
  read -r -a COMP_WORDS <<<"$typed"
  [[ $typed == *' ' ]] && COMP_WORDS+=('')
  COMP_LINE=$typed COMP_POINT=${#typed} COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  _tavelin
  printf '%s\n' "${COMPREPLY[@]}" | sed '/^$/d' | LC_ALL=C sort
}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
# shellcheck source=/dev/null
source "$completion"

# A lone dash is completed to every option and to the "--" that ends them.
offered=$(offers 'tavelin -')
expected=$(printf '%s\n' "$table_names" --)
gap=$(missing_from "$expected" "$offered")
[ -z "$gap" ] || fail "the completion does not offer: $gap"
gap=$(missing_from "$offered" "$expected")
[ -z "$gap" ] || fail "the completion offers what the program does not take: $gap"

# An option that takes an argument consumes the next word, so options are offered
# again after it; after any other option that word is a file word (or the option
# ends the command line), and no option follows it.
for name in $table_names; do
  for written in "$name" "${name#-}"; do
    got=$(offers "tavelin $written x --so")
    if grep -qx -- "$name" <<<"$valued_names"; then
      [ "$got" = --soif ] ||
        fail "after '$written x' the completion offers '$got': it misses that $name takes an argument"
    else
      [ -z "$got" ] ||
        fail "after '$written x' the completion offers '$got', as if $name took an argument"
    fi
  done
done

[ $failures = 0 ] && echo "option lists agree: $(tr '\n' ' ' <<<"$table_names")"
exit $((failures > 0))
