#!/bin/sh
# The credential fixtures read by the reference reader (WebAssembly, under node)
# beside tavelin: installs the reader's packages from package-lock.json into
# WORK_DIR once, then runs credentials_check.py's AgainstReference case. Exits 77
# (skipped) when node or the npm registry cannot be had.
# Usage: reference_test.sh TAVELIN FIXTURE_DIR WORK_DIR
set -e
here=$(cd "$(dirname "$0")" && pwd)
tavelin=$1 fixtures=$2 work=$3
command -v node >/dev/null && command -v npm >/dev/null || { echo "no node or npm" >&2; exit 77; }
mkdir -p "$work"
cp "$here/package.json" "$here/package-lock.json" "$here/read_reference.mjs" "$work/"
if ! cmp -s "$here/package-lock.json" "$work/node_modules/.installed-lock" 2>/dev/null; then
  (cd "$work" && npm ci --no-audit --no-fund --ignore-scripts >npm.log 2>&1) ||
    { cat "$work/npm.log" >&2; echo "npm ci failed" >&2; exit 77; }
  cp "$here/package-lock.json" "$work/node_modules/.installed-lock"
fi
exec /usr/bin/python3 "$here/../credentials_check.py" "$tavelin" "$fixtures" AgainstReference \
  --reference "$work"
