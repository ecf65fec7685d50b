#!/usr/bin/env bash
# Serve-mode benchmark (not a pass/fail test): runs bench_serve against the program and
# writes its Markdown report to stdout and to test-artifacts/bench/serve.md. Builds
# nothing: build velloran and bench_serve first, e.g.
#   cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release && ninja -C build velloran bench_serve
#
#   bench/serve/run.sh [BUILD_DIR] [PROGRAM]     (default: build, BUILD_DIR/velloran)
#
# VEL_BENCH_STARTS (20), VEL_BENCH_CLIENTS (8), VEL_BENCH_WARMUP (1 s) and
# VEL_BENCH_DURATION (10 s) change the run.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${1:-$root/build}
program=${2:-$build/velloran}
driver=$build/bench_serve

[[ -x $driver ]] || { echo "no $driver: build the bench_serve target first" >&2; exit 1; }
[[ -x $program ]] || { echo "no $program: build the velloran target first" >&2; exit 1; }

source "$root/bench/common/report.sh"

floor=()
[[ -x $build/bench_floor_server ]] && floor=(--floor "$build/bench_floor_server")

write_report serve "Serve-mode benchmark" "$program" "$driver" --program "$program" "${floor[@]}" \
  --starts "${VEL_BENCH_STARTS:-20}" --clients "${VEL_BENCH_CLIENTS:-8}" \
  --warmup "${VEL_BENCH_WARMUP:-1}" --duration "${VEL_BENCH_DURATION:-10}"

