#!/usr/bin/env bash
# Runs every benchmark that has a floor or a goal against one build and prints one
# table: figure | value | floor | ratio | goal. It measures; it passes or fails nothing
# (a benchmark that cannot run shows as "not measured" and its log says why). Each
# benchmark's own output goes to test-artifacts/bench/compare/NAME.out.
#
#   bench/compare.sh BUILD_DIR
#
# Builds nothing: build a release tree with velloran, velloran-standin-site,
# bench_serve, bench_floor_server, bench_snapshot_site, bench_bare_window and
# window_probe first. The benchmarks' own variables still apply (VEL_BENCH_STARTS,
# VEL_BENCH_RUNS, ...); besides them VEL_BENCH_PAGELOAD_PAIRS (5), VEL_BENCH_IDLE_SECONDS
# (300) and VEL_BENCH_WINDOW_RUNS (5) set the length of those three.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
[[ $# -eq 1 ]] || { echo "usage: bench/compare.sh BUILD_DIR" >&2; exit 2; }
[[ -d $1 ]] || { echo "$1 is not a directory" >&2; exit 2; }
build=$(cd "$1" && pwd)
logs=$root/test-artifacts/bench/compare
mkdir -p "$logs"

# bench NAME COMMAND...: runs one benchmark, its output to $logs/NAME.out.
bench() {
  local name=$1
  shift
  echo "running $name ..." >&2
  "$@" >"$logs/$name.out" 2>&1 || echo "$name ended with status $? (see $logs/$name.out)" >&2
}

bench serve "$here/serve/run.sh" "$build"
bench snapshot "$here/snapshot/run.sh" "$build"
bench pageload "$here/pageload/run.sh" "$build" "${VEL_BENCH_PAGELOAD_PAIRS:-5}"
VEL_BENCH_SIGNED_IN=${VEL_BENCH_SIGNED_IN:-1} bench idle "$here/idle/run.sh" "$build" "${VEL_BENCH_IDLE_SECONDS:-300}"
bench window "$here/window/run.sh" "$build" "${VEL_BENCH_WINDOW_RUNS:-5}"

# cell NAME ROW-START COLUMN: column COLUMN (1 = the first cell) of the first Markdown
# table row in $logs/NAME.out that starts with "| ROW-START".
cell() {
  awk -F'|' -v start="| $2" -v col="$3" 'index($0, start) == 1 {
    v = $(col + 1); gsub(/^ +| +$/, "", v); print v; exit }' "$logs/$1.out" 2>/dev/null
}

# ratio A B: A / B to two places, or nothing when either is missing.
ratio() {
  awk -v a="$1" -v b="$2" 'BEGIN {
    if (a ~ /^[0-9.]+$/ && b ~ /^[0-9.]+$/ && b + 0 > 0) printf "%.2fx", a / b }'
}

rows=()
# row FIGURE VALUE FLOOR RATIO GOAL: a table row; a missing value reads "not measured".
row() {
  local v=${2:-not measured} f=${3:--} r=${4:--}
  rows+=("| $1 | $v | $f | $r | $5 |")
}

with() {  # with UNIT VALUE: VALUE followed by UNIT, or nothing when VALUE is empty
  [[ -n $2 ]] && echo "$2 $1"
}

# Serve mode: start-up, spawn to the first answered GET /, against the C floor; the
# ratio is the median of the pair-by-pair ratios.
prog=$(cell serve "the program" 3)
floor=$(cell serve "minimal C server (floor)" 3)
pairs=$(cell serve "ratio, pair by pair" 3)
row "serve start-up to first GET / (median ms)" "$(with ms "$prog")" "$(with ms "$floor")" \
  "${pairs:+${pairs}x}" "<= 5x floor"
row "serve idle RSS after start-up and the first page" "$(with MiB "$(cell serve "idle after start-up" 3)")" \
  "" "" "<= 20 MiB"

# Snapshot: wall time of a full snapshot with every site answer held back by the
# delay, as a multiple of that delay: the large account, then the base scenario's demo
# account (its full snapshot and its account part).
delay=${VEL_BENCH_DELAY_MS:-50}
cold=$(cell snapshot "every route | $delay |" 3)
warm=$(cell snapshot "every route | $delay |" 7)
row "snapshot, large account, cold (median ms)" "$(with ms "$cold")" "$delay ms latency" \
  "$(ratio "$cold" "$delay")" "<= 4x latency"
row "snapshot, large account, warm (median ms)" "$(with ms "$warm")" "$delay ms latency" \
  "$(ratio "$warm" "$delay")" "<= 4x latency"
for part in full "account part"; do
  for when in cold warm; do
    col=3
    [[ $when == warm ]] && col=7
    v=$(cell snapshot "$part | $delay |" "$col")
    row "snapshot, demo account, $part, $when (median ms)" "$(with ms "$v")" "$delay ms latency" \
      "$(ratio "$v" "$delay")" "<= 2.5x latency"
  done
done

# Page load: first contentful paint, medians; the ratio is the median of the pair
# ratios.
a=$(cell pageload "median" 2) b=$(cell pageload "median" 3) r=$(cell pageload "median" 4)
row "first contentful paint, cold (median ms)" "$(with ms "$a")" "$(with ms "$b")" "${r:+${r}x}" "<= 1.5x floor"
a=$(cell pageload "median" 5) b=$(cell pageload "median" 6) r=$(cell pageload "median" 7)
row "first contentful paint, warm (median ms)" "$(with ms "$a")" "$(with ms "$b")" "${r:+${r}x}" "-"
cats=$(sed -n 's/^Language catalogues fetched at start: \([0-9]*\) .*/\1/p' "$logs/pageload.out" 2>/dev/null)
row "language catalogues fetched at start (most of any run)" "$cats" "" "" "1"

# Idle: the window hidden.
idle=$(cell idle "all" 3)
row "idle CPU, window hidden, signed in (% of one CPU)" "$(with % "$idle")" "" "" "<= 0.5 %"

# Window: PSS once the sign-in card is drawn, against the bare WebKitGTK window.
line=$(grep '^median PSS:' "$logs/window.out" 2>/dev/null)
wp=$(sed -n 's/^median PSS: program \([0-9.]*\) MiB.*/\1/p' <<<"$line")
wf=$(sed -n 's/.*floor \([0-9.]*\) MiB.*/\1/p' <<<"$line")
row "window PSS, sign-in card drawn (median MiB)" "$(with MiB "$wp")" "$(with MiB "$wf")" \
  "$(ratio "$wp" "$wf")" "<= 1.15x floor"

{
  echo "# Benchmarks against their floors and goals"
  echo
  echo "- date: $(date -u '+%Y-%m-%d %H:%M:%S UTC')"
  echo "- work tree: $(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo unknown)"
  echo "- program: $build/velloran"
  echo "- machine: $(nproc) CPUs; load now: $(cut -d' ' -f1-3 /proc/loadavg)"
  echo "- logs: $logs"
  echo
  echo "| figure | value | floor | ratio | goal |"
  echo "|---|---:|---:|---:|---|"
  printf '%s\n' "${rows[@]}"
} | tee "$root/test-artifacts/bench/compare.md"
