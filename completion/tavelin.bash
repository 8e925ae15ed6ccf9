# bash completion for tavelin and its summariser names ZadIrade.sum and
# ZadIrade.rdfsum: option names, then one file name.

_tavelin() {
  local cur=${COMP_WORDS[COMP_CWORD]} word i files_only=0
  COMPREPLY=()

  # Walk the words before the cursor the way the program's option loop does.
  for ((i = 1; i < COMP_CWORD; i++)); do
    ((files_only)) && return 0 # the one file word is already there
    word=${COMP_WORDS[i]}
    case $word in
    --) files_only=1 ;;
    --uri | -uri) ((i++)) ;;
    --help | -help | --version | -version) return 0 ;; # nothing after them is read
    -?*) ;;
    *) return 0 ;; # a file word: the program takes only one
    esac
  done
  ((i > COMP_CWORD)) && return 0 # the cursor is on the value of --uri: free text

  if ((!files_only)) && [[ $cur == -* ]]; then
    mapfile -t COMPREPLY < <(compgen -W \
      '--all --html --quiet --soif --uri --xrdf --help --version --' -- "$cur")
    return 0
  fi

  if declare -F _filedir >/dev/null; then
    _filedir # bash-completion's own: quoting, tilde and directory handling
  else
    compopt -o filenames 2>/dev/null
    mapfile -t COMPREPLY < <(compgen -f -- "$cur")
  fi
}

complete -F _tavelin tavelin ZadIrade.sum ZadIrade.rdfsum
