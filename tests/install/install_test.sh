#!/bin/bash
# Installs into temporary DESTDIRs by both routes (make install PREFIX=..., and
# cmake --install --prefix ...) and runs the installed names.
# Usage: install_test.sh SOURCE_DIR BUILD_DIR IMAGE
set -u
source_dir=$1 build_dir=$2 image=$3
built=$build_dir/tavelin
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# The licences of the libraries that the static binary carries, from licenses/.
embedded_licenses=(libpng.copyright zlib.copyright libexif.copyright expat.copyright openssl.copyright glibc.copyright
  gcc-runtime.copyright LGPL-2.1 GPL-3)

# Every path an installation must hold, and nothing else.
expected_tree() {
  printf '%s\n' bin bin/tavelin bin/ZadIrade.sum bin/ZadIrade.rdfsum \
    share share/man share/man/man1 share/man/man1/tavelin.1.gz \
    share/tavelin share/tavelin/record.schema.json \
    share/man/man1/ZadIrade.sum.1.gz share/man/man1/ZadIrade.rdfsum.1.gz \
    share/bash-completion share/bash-completion/completions \
    share/bash-completion/completions/tavelin \
    share/bash-completion/completions/ZadIrade.sum \
    share/bash-completion/completions/ZadIrade.rdfsum \
    share/doc share/doc/tavelin share/doc/tavelin/README.md share/doc/tavelin/LICENSE \
    share/doc/tavelin/licenses \
    $(printf 'share/doc/tavelin/licenses/%s\n' "${embedded_licenses[@]}") | sort
}

check_link() { # LINK TARGET: a relative symbolic link with exactly that target
  if [ ! -L "$1" ]; then
    fail "$1 is not a symbolic link"
  elif [ "$(readlink "$1")" != "$2" ]; then
    fail "$1 points to $(readlink "$1"), not $2"
  elif [ ! -e "$1" ]; then
    fail "$1 dangles"
  fi
}

check_installation() { # ROOT: the prefix as seen under DESTDIR
  local root=$1 out status
  if [ ! -d "$root" ]; then
    fail "nothing installed under $root"
    return
  fi
  diff <(expected_tree) <(cd "$root" && find . -mindepth 1 | sed 's|^\./||' | sort) >&2 ||
    fail "$root holds other files than expected (diff above: < expected, > installed)"

  [ -f "$root/bin/tavelin" ] && [ ! -L "$root/bin/tavelin" ] && [ -x "$root/bin/tavelin" ] ||
    fail "$root/bin/tavelin is not an executable file"
  for name in ZadIrade.sum ZadIrade.rdfsum; do
    check_link "$root/bin/$name" tavelin
    check_link "$root/share/man/man1/$name.1.gz" tavelin.1.gz
    check_link "$root/share/bash-completion/completions/$name" tavelin
  done
  gzip -dc "$root/share/man/man1/tavelin.1.gz" | cmp -s - "$source_dir/docs/tavelin.1" ||
    fail "$root: the installed manual page is not docs/tavelin.1"
  cmp -s "$root/share/bash-completion/completions/tavelin" "$source_dir/completion/tavelin.bash" ||
    fail "$root: the installed completion is not completion/tavelin.bash"
  cmp -s "$root/share/tavelin/record.schema.json" "$source_dir/docs/record.schema.json" ||
    fail "$root: the installed record.schema.json is not docs/record.schema.json"
  cmp -s "$root/share/doc/tavelin/LICENSE" "$source_dir/LICENSE" ||
    fail "$root: the installed LICENSE is not the project's"
  for license in "${embedded_licenses[@]}"; do
    cmp -s "$root/share/doc/tavelin/licenses/$license" "$source_dir/licenses/$license" ||
      fail "$root: the installed licenses/$license is not the one in the source tree"
  done

  # The installed names, run from another directory through their full paths.
  out=$(cd "$work" && "$root/bin/ZadIrade.sum" "$image")
  status=$?
  [ $status = 0 ] || fail "$root/bin/ZadIrade.sum exited with $status"
  [ "$out" = "$("$built" --soif "$image")" ] ||
    fail "$root/bin/ZadIrade.sum does not write the SOIF record: $out"
  case $out in "@FILE { $image"*) ;; *) fail "ZadIrade.sum record start: $out" ;; esac

  out=$(cd "$work" && "$root/bin/ZadIrade.rdfsum" "$image")
  status=$?
  [ $status = 0 ] || fail "$root/bin/ZadIrade.rdfsum exited with $status"
  [ "$out" = "$("$built" --xrdf "$image" | sed '$s/by tavelin V/by ZadIrade.rdfsum V/')" ] ||
    fail "$root/bin/ZadIrade.rdfsum does not write the XML/RDF document: $out"

  out=$("$root/bin/tavelin" "$image")
  [ "$out" = "$("$built" "$image")" ] || fail "$root/bin/tavelin does not write plain text: $out"
}

# Route 1: the Makefile, with PREFIX and DESTDIR as make variables.
make -s -C "$source_dir" install BUILD_DIR="$build_dir" PREFIX=/usr DESTDIR="$work/by-make" \
  >"$work/make.log" 2>&1 || {
  cat "$work/make.log" >&2
  fail "make install failed"
}
check_installation "$work/by-make/usr"

# Route 2: cmake --install, with DESTDIR from the environment.
DESTDIR="$work/by-cmake" cmake --install "$build_dir" --prefix /opt/tavelin \
  >"$work/cmake.log" 2>&1 || {
  cat "$work/cmake.log" >&2
  fail "cmake --install failed"
}
check_installation "$work/by-cmake/opt/tavelin"

[ $failures = 0 ] && echo "installation checks passed"
exit $((failures > 0))
