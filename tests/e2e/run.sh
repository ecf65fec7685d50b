#!/usr/bin/env bash
# Browser tests: the real pages in Debian's Chromium against velloran --serve in
# fixture mode and the stand-in site. Usage: tests/e2e/run.sh [BUILD_DIR]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../../build}
# Absolute, since the tests run from this folder.
[[ -d "$build" ]] || { echo "e2e: $build is not a directory" >&2; exit 1; }
export VEL_BUILD_DIR=$(cd "$build" && pwd)
# A missing program must fail this run, not quietly skip every test.
for program in velloran velloran-standin-site; do
  if [[ ! -x "$VEL_BUILD_DIR/$program" ]]; then
    echo "e2e: $VEL_BUILD_DIR/$program is missing" >&2
    exit 1
  fi
done
cd "$here"
[[ -d node_modules ]] || npm install --no-audit --no-fund >/dev/null
exec npm test --silent
