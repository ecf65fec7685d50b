#!/usr/bin/env bash
# Window benchmark (not a pass/fail test): under Xvfb, launches the window N times
# (tests/window/window_probe, a real window with a small bridge) and reports
#   - launch to first bridge answer: from starting the program until its page holds the
#     answer to its first POST through the velloran scheme;
#   - launch to page drawn: until the page has drawn its results and said so;
#   - memory once the page is drawn: RSS and PSS summed over the program and its
#     WebKit helper processes (RSS counts shared libraries once per process, PSS
#     shares them out, so the truth lies nearer PSS).
# The first run starts with empty web storage; the others reuse it.
#
#   bench/window/run.sh [BUILD_DIR] [RUNS]     (default: build, 5)
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${1:-$root/build}
runs=${2:-5}
probe=$build/window_probe
source "$root/tests/window/lib.sh"

need_tools Xvfb dbus-daemon || exit 1
[[ -x $probe ]] || { echo "no $probe: build with the tests first" >&2; exit 1; }

private_env
trap 'stop_started; rm -rf "$WORK"' EXIT
start_xvfb || exit 1
start_bus || exit 1

# sum_kb FIELD FILE-NAME PIDS...: adds FIELD (in kB) of /proc/PID/FILE-NAME.
sum_kb() {
  local field=$1 file=$2 total=0 pid v
  shift 2
  for pid in "$@"; do
    v=$(awk -v f="$field:" '$1 == f {print $2}' "/proc/$pid/$file" 2>/dev/null)
    total=$((total + ${v:-0}))
  done
  echo "$total"
}

printf '%-4s %12s %12s %9s %9s %s\n' run first-answer page-drawn "RSS MiB" "PSS MiB" "PSS MiB by process"
for i in $(seq 1 "$runs"); do
  out=$WORK/run$i.out
  start=$(date +%s%N)
  "$probe" --app-id app.velloran.WindowBench >"$out" 2>"$WORK/run$i.err" &
  pid=$!
  STARTED_PIDS+=("$pid")
  if ! wait_for_line "$out" "PROBE check" "$pid" 90; then
    echo "run $i: the page never reported" >&2
    cat "$WORK/run$i.err" >&2
    exit 1
  fi
  first=$(sed -n 's/^PROBE first-answer //p' "$out")
  ready=$(sed -n 's/^PROBE ready //p' "$out")
  mapfile -t tree < <(process_tree "$pid")
  rss=$(sum_kb VmRSS status "${tree[@]}")
  pss=$(sum_kb Pss smaps_rollup "${tree[@]}")
  # Each process with its own PSS in MiB.
  names=$(for p in "${tree[@]}"; do
    printf '%s=%s\n' "$(cat "/proc/$p/comm" 2>/dev/null)" "$(($(sum_kb Pss smaps_rollup "$p") / 1024))"
  done | sort | tr '\n' ' ')
  awk -v i="$i" -v s="$start" -v f="$first" -v r="$ready" -v rss="$rss" -v pss="$pss" \
    -v names="$names" 'BEGIN {
      printf "%-4s %9.0f ms %9.0f ms %9.1f %9.1f %s\n", i, (f - s) / 1e6, (r - s) / 1e6,
        rss / 1024, pss / 1024, names }'
  kill -TERM "$pid"
  wait_exit "$pid" 30 >/dev/null
done
