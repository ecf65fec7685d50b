#!/usr/bin/env bash
# Snapshot benchmark of the whole program (not a pass/fail test): runs bench_snapshot_site
# (the real program in serve mode against the stand-in site with a large account, then
# with the base scenario's demo account) and writes its Markdown report to stdout and to
# test-artifacts/bench/snapshot.md. Builds nothing: build the programs and the driver
# first, e.g.
#   cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release
#   ninja -C build velloran velloran-standin-site bench_snapshot_site
#
#   bench/snapshot/run.sh [BUILD_DIR]     (default: build)
#
# VEL_BENCH_RUNS (5 program runs without delay), VEL_BENCH_WARM (30 warm snapshots per
# run), VEL_BENCH_DELAY_MS (50), VEL_BENCH_DELAYED_RUNS (5) and VEL_BENCH_DELAYED_WARM (5)
# change the run. VEL_BENCH_SCENARIO=FILE keeps a copy of the generated scenario.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${1:-$root/build}
program=$build/velloran
site=$build/velloran-standin-site
driver=$build/bench_snapshot_site

for f in "$program" "$site" "$driver"; do
  [[ -x $f ]] || { echo "no $f: build it first" >&2; exit 1; }
done

source "$root/bench/common/report.sh"

args=(--program "$program" --site "$site" --base "$root/standins/site/scenarios/default.json"
  --runs "${VEL_BENCH_RUNS:-5}" --warm "${VEL_BENCH_WARM:-30}"
  --delay-ms "${VEL_BENCH_DELAY_MS:-50}" --delayed-runs "${VEL_BENCH_DELAYED_RUNS:-5}"
  --delayed-warm "${VEL_BENCH_DELAYED_WARM:-5}")
[[ -n ${VEL_BENCH_SCENARIO:-} ]] && args+=(--keep-scenario "$VEL_BENCH_SCENARIO")

write_report snapshot "Snapshot benchmark" "$program" "$driver" "${args[@]}"

