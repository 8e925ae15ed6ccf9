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
  # corpus mode (--batch, --files-from) every file word is an image.
  local batch=0 value_of=
  for ((i = 1; i < cword; i++)); do
    ((files_only && !batch)) && return 0 # the one file word is already there
    word=${words[i]}
    ((files_only)) && continue
    case $word in
    --) files_only=1 ;;
    --uri | -uri | --jobs | -jobs | --text-limit | -text-limit | --status | -status | \
      --progress | -progress)
      ((i++))
      value_of=$word
      ;;
    --files-from | -files-from)
      ((i++))
      value_of=$word
      batch=1
      ;;
    --trust-anchors | -trust-anchors)
      ((i++))
      value_of=$word
      ;;
    --recursive | -recursive | -r)
      ((i++))
      value_of=$word
      batch=1
      ;;
    --batch | -batch) batch=1 ;;
    --help | -help | --version | -version) return 0 ;; # nothing after them is read
    -?*) ;;
    *) ((batch)) || return 0 && files_only=1 ;; # one file word, or many in a batch
    esac
  done
  if ((i > cword)); then # the cursor is on an option's value
    case $value_of in
    *status)
      mapfile -t COMPREPLY < <(compgen -W 'records complete' -- "$cur")
      return 0
      ;;
    *progress)
      mapfile -t COMPREPLY < <(compgen -W 'auto on off' -- "$cur")
      return 0
      ;;
    *files-from | *recursive | -r | *trust-anchors) files_only=1 ;; # a list, a directory, certificates
    *) return 0 ;;               # free text
    esac
  fi

  if ((!files_only)) && [[ $cur == -* ]]; then
    mapfile -t COMPREPLY < <(compgen -W \
      '--all --html --quiet --soif --uri --xrdf --help --version --
       --batch --details --files-from --jobs --json --null --text-limit
       --cut-texts --trust-anchors --recursive --all-files --one-file-system --status
       --progress' -- "$cur")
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
