#!/bin/sh
# The reference reader (WebAssembly, under node) beside tavelin: installs the
# reader's packages from package-lock.json into WORK_DIR once, then either runs
# credentials_check.py's AgainstReference case on the credential fixtures, or
# (with forgeries) writes forge.mjs's forged credentials into WORK_DIR/forged and
# has forge_check.py judge each with both readers. Exits 77 (skipped) when node or
# the npm registry cannot be had.
# Usage: reference_test.sh TAVELIN FIXTURE_DIR WORK_DIR [forgeries]
set -e
here=$(cd "$(dirname "$0")" && pwd)
tavelin=$1 fixtures=$2 work=$3 what=${4:-fixtures}
command -v node >/dev/null && command -v npm >/dev/null || { echo "no node or npm" >&2; exit 77; }
mkdir -p "$work"
cp "$here/package.json" "$here/package-lock.json" "$here/read_reference.mjs" \
   "$here/credential_kit.mjs" "$here/forge.mjs" "$work/"
if ! cmp -s "$here/package-lock.json" "$work/node_modules/.installed-lock" 2>/dev/null; then
  (cd "$work" && npm ci --no-audit --no-fund --ignore-scripts >npm.log 2>&1) ||
    { cat "$work/npm.log" >&2; echo "npm ci failed" >&2; exit 77; }
  cp "$here/package-lock.json" "$work/node_modules/.installed-lock"
fi
if [ "$what" = forgeries ]; then
  rm -rf "$work/forged"
  node "$work/forge.mjs" "$work/forged"
  exec /usr/bin/python3 "$here/../forge_check.py" "$tavelin" "$work/forged" "$work"
fi
exec /usr/bin/python3 "$here/../credentials_check.py" "$tavelin" "$fixtures" AgainstReference \
  --reference "$work"
