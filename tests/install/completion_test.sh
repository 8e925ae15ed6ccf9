#!/bin/bash
# The bash completion offers option names and file names where the program takes
# them, and nothing where it takes neither. Runs the table once with the plain
# fallback and, when bash-completion is installed, once with its _filedir.
# Usage: completion_test.sh COMPLETION_FILE
set -u
completion=$(realpath "$1")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/pics"
touch "$work/leaf.png" "$work/notes.txt" "$work/-odd.png" "$work/pics/a.png" "$work/pics/b:c.png"

# Each case: the line typed so far, the cursor at its end (the last word is being
# completed) | the offers, sorted, blank-separated. A file name offered for a word
# with a ':' is what follows its last ':', the part bash replaces.
cases=(
  'tavelin --so|--soif'
  'tavelin --s|--soif --status --stdin-name'
  'tavelin -|-- --all --all-files --batch --cut-texts --details --files-from --help --html --jobs --json --messages-to --no-hints --null --one-file-system --progress --quiet --recursive --soif --status --stdin-name --text-limit --trust-anchors --uri --version --xrdf'
  'tavelin --j|--jobs --json'
  'ZadIrade.sum --x|--xrdf'
  'ZadIrade.rdfsum --all --q|--quiet'
  'tavelin --all l|leaf.png'
  'tavelin --soif |-odd.png leaf.png notes.txt pics'
  'tavelin pics/|pics/a.png pics/b:c.png'
  'tavelin pics/b:|c.png'
  'ZadIrade.sum --uri http://example.org/leaf.png le|leaf.png'
  'ZadIrade.sum --uri http://example.org/leaf.png --so|--soif'
  'ZadIrade.sum --uri http://example.org/leaf.png leaf.png |'
  'ZadIrade.sum --uri http://exa|'
  'tavelin --uri |'
  'tavelin --uri l|'
  'tavelin --uri x l|leaf.png'
  'tavelin --uri --soif --h|--help --html'
  'tavelin leaf.png |'
  'tavelin leaf.png --s|'
  'tavelin --help |'
  'tavelin -- -|-odd.png'
  'tavelin -- leaf.png |'
  'tavelin --batch leaf.png |-odd.png leaf.png notes.txt pics'
  'tavelin --batch leaf.png --s|'
  'tavelin --files-from n|notes.txt'
  'tavelin --files-from notes.txt --null l|leaf.png'
  'tavelin --jobs |'
  'tavelin --text-limit 64M --batch l|leaf.png'
  'tavelin -r pics |-odd.png leaf.png notes.txt pics'
  'tavelin -r pics --s|--soif --status --stdin-name'
  'tavelin --recursive p|pics'
  'tavelin --json -r pics p|pics'
  'tavelin --status |complete records'
  'tavelin --status r|records'
  'tavelin --progress |auto off on'
  'tavelin --progress on --batch l|leaf.png'
)

run_cases() { # LABEL
  local failures=0 entry typed expected got
  for entry in "${cases[@]}"; do
    typed=${entry%%|*} expected=${entry#*|}
    # The words as bash makes them: split at blanks, and at the ':' of
    # COMP_WORDBREAKS, where a run of colons is a word of its own.
    read -r -a COMP_WORDS <<<"$(sed -E 's/:+/ & /g' <<<"$typed")"
    [[ $typed == *' ' ]] && COMP_WORDS+=('')
    COMP_LINE=$typed COMP_POINT=${#typed}
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMPREPLY=()
    _tavelin
    got=$(printf '%s\n' "${COMPREPLY[@]}" | sed '/^$/d' | LC_ALL=C sort | tr '\n' ' ')
    got=${got% }
    if [ "$got" != "$expected" ]; then
      echo "FAIL ($1): '$typed' offers '$got', expected '$expected'" >&2
      failures=$((failures + 1))
    fi
  done
  return $((failures > 0))
}

cd "$work" || exit 1
status=0
(source "$completion" && ! declare -F _filedir >/dev/null && run_cases "plain bash") || status=1
bash_completion=/usr/share/bash-completion/bash_completion
if [ -r "$bash_completion" ]; then
  (source "$bash_completion" && source "$completion" && declare -F _filedir >/dev/null &&
    run_cases "with bash-completion") || status=1
fi
[ $status = 0 ] && echo "completion checks passed"
exit $status
