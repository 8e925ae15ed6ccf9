# bash completion for tavelin and its summariser names ZadIrade.sum and
# ZadIrade.rdfsum: option names, then one file name (any number in corpus mode).
#
# Bash splits the line at every ':' (COMP_WORDBREAKS), so a URI such as
# http://example.org/leaf.png reaches a completion function as three words. The
# words are joined again before they are read: by bash-completion's
# _init_completion -n : where it is loaded, or else by _tavelin_join_colons. The
# file names offered then lose the part up to the last ':' of the word being
# completed, which is all that bash replaces.

# Sets words and cword from COMP_WORDS and COMP_LINE: a piece that bash split off
# at a ':' is joined to the word before it, unless a blank stands between them.
_tavelin_join_colons() {
  local line=$COMP_LINE piece i n=-1 glued
  words=() cword=0
  for ((i = 0; i < ${#COMP_WORDS[@]}; i++)); do
    piece=${COMP_WORDS[i]}
    [[ $line == [[:blank:]]* ]] && glued=0 || glued=1
    line=${line#"${line%%[![:blank:]]*}"}
    line=${line#"$piece"}
    if ((glued && n > 0)) && [[ $piece == :* || ${words[n]} == *: ]]; then
      words[n]+=$piece
    else
      words[++n]=$piece
    fi
    ((i == COMP_CWORD)) && cword=$n
  done
}

# --- Written from the option table by scripts/option-docs; edit the table.
# Every option, as --help lists them.
_tavelin_options='--all --html --quiet --soif --uri --xrdf --help --version
  --json --details --text-limit --cut-texts --trust-anchors --stdin-name
  --no-hints --batch --files-from --messages-to --null --jobs --recursive
  --all-files --one-file-system --status --progress'

# Sets value, choices, corpus and final for the option word $1, written with one
# dash or two; fails when $1 names no option. value: what the next word is,
# none (the option takes none), text, path, or choice (one of the words of
# choices); corpus=1: every file word is an image; final=1: no word after it
# is read.
_tavelin_option() {
  # shellcheck disable=SC2034 # the caller's locals, read by _tavelin
  value=none choices='' corpus=0 final=0
  case $1 in
  --all | -all) ;;
  --html | -html) ;;
  --quiet | -quiet) ;;
  --soif | -soif) ;;
  --uri | -uri) value=text ;;
  --xrdf | -xrdf) ;;
  --help | -help) final=1 ;;
  --version | -version) final=1 ;;
  --json | -json) ;;
  --details | -details) ;;
  --text-limit | -text-limit) value=text ;;
  --cut-texts | -cut-texts) ;;
  --trust-anchors | -trust-anchors) value=path ;;
  --stdin-name | -stdin-name) value=text ;;
  --no-hints | -no-hints) ;;
  --batch | -batch) corpus=1 ;;
  --files-from | -files-from) value=path corpus=1 ;;
  --messages-to | -messages-to) value=path ;;
  --null | -null) ;;
  --jobs | -jobs) value=text ;;
  --recursive | -recursive | -r) value=path corpus=1 ;;
  --all-files | -all-files) ;;
  --one-file-system | -one-file-system) ;;
  --status | -status) value=choice choices='records complete' ;;
  --progress | -progress) value=choice choices='auto on off' ;;
  *) return 1 ;;
  esac
}
# --- End of the part written from the option table.

_tavelin() {
  # shellcheck disable=SC2034 # prev is set by _init_completion, kept local here
  local cur prev words cword word i files_only=0
  COMPREPLY=()
  if declare -F _init_completion >/dev/null; then
    _init_completion -n : || return 0
  else
    _tavelin_join_colons
    cur=${words[cword]}
  fi

  # Walk the words before the cursor the way the program's option loop does. In
  # corpus mode (--batch, --files-from, --recursive) every file word is an image.
  local batch=0 value_of='' choices_of='' value choices corpus final
  for ((i = 1; i < cword; i++)); do
    ((files_only && !batch)) && return 0 # the one file word is already there
    word=${words[i]}
    ((files_only)) && continue
    if [[ $word == -- ]]; then
      files_only=1
    elif _tavelin_option "$word"; then
      ((final)) && return 0 # nothing after it is read
      ((corpus)) && batch=1
      if [[ $value != none ]]; then # it takes the next word
        ((i++))
        value_of=$value choices_of=$choices
      fi
    elif [[ $word != -?* ]]; then # one file word, or many in a batch
      ((batch)) || return 0
      files_only=1
    fi
  done
  if ((i > cword)); then # the cursor is on an option's value
    case $value_of in
    choice)
      mapfile -t COMPREPLY < <(compgen -W "$choices_of" -- "$cur")
      return 0
      ;;
    path) files_only=1 ;; # a list, a directory, certificates
    *) return 0 ;;        # free text
    esac
  fi

  if ((!files_only)) && [[ $cur == -* ]]; then
    mapfile -t COMPREPLY < <(compgen -W "$_tavelin_options --" -- "$cur")
    return 0
  fi

  if declare -F _filedir >/dev/null; then
    _filedir # bash-completion's own: quoting, tilde and directory handling
    __ltrim_colon_completions "$cur"
  else
    compopt -o filenames 2>/dev/null
    mapfile -t COMPREPLY < <(compgen -f -- "$cur")
    if [[ $cur == *:* && $COMP_WORDBREAKS == *:* ]]; then
      local colon_word=${cur%"${cur##*:}"}
      COMPREPLY=("${COMPREPLY[@]#"$colon_word"}")
    fi
  fi
}

complete -F _tavelin tavelin ZadIrade.sum ZadIrade.rdfsum
