#!/usr/bin/env bash
# Page-load benchmark (not a pass/fail test): the first contentful paint of the sign-in
# page in Debian's Chromium, the program in serve mode against a static copy of the same
# page files (the floor), cold and warm, in pairs. Writes its Markdown report to stdout
# and to test-artifacts/bench/pageload.md. Builds nothing: build velloran and
# velloran-standin-site first. Uses the browser tests' node_modules (tests/e2e).
#
#   bench/pageload/run.sh [BUILD_DIR] [PAIRS]     (default: build, 5)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
pairs=${2:-5}
export VEL_BUILD_DIR=$build

for f in "$build/velloran" "$build/velloran-standin-site"; do
  [[ -x $f ]] || { echo "no $f: build it first" >&2; exit 1; }
done
if [[ ! -d $root/tests/e2e/node_modules ]]; then
  (cd "$root/tests/e2e" && npm install --no-audit --no-fund >/dev/null)
fi

source "$root/bench/common/report.sh"
write_report pageload "Page-load benchmark" "$build/velloran" node "$here/pageload.mjs" "$pairs"
