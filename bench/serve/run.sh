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

out=$root/test-artifacts/bench/serve.md
mkdir -p "$(dirname "$out")"
report=$(mktemp "${TMPDIR:-/tmp}/vel-bench-serve.XXXXXX")
trap 'rm -f "$report"' EXIT

{
  echo "# Serve-mode benchmark"
  echo
  echo "- date: $(date -u '+%Y-%m-%d %H:%M:%S UTC')"
  echo "- work tree: $(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo unknown)$(
    git -C "$root" diff --quiet HEAD 2>/dev/null || echo ' (with uncommitted changes)')"
  echo "- program: $program, built $(date -u -r "$program" '+%Y-%m-%d %H:%M:%S UTC')"
  echo "- machine: $(nproc) CPUs, $(sed -n 's/^model name\s*: //p' /proc/cpuinfo | head -n 1)"
  echo "- uptime before: $(uptime)"
  echo
} >"$report"

status=0
"$driver" --program "$program" \
  --starts "${VEL_BENCH_STARTS:-20}" --clients "${VEL_BENCH_CLIENTS:-8}" \
  --warmup "${VEL_BENCH_WARMUP:-1}" --duration "${VEL_BENCH_DURATION:-10}" >>"$report" || status=$?

{
  echo
  echo "- uptime after: $(uptime)"
} >>"$report"

cp "$report" "$out"
cat "$report"
exit "$status"
