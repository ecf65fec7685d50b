#!/usr/bin/env bash
# Window benchmark (not a pass/fail test): under Xvfb, launches two programs N times each.
#
# 1. tests/window/window_probe, a real window with a small bridge:
#   - launch to first bridge answer: from starting the program until its page holds the
#     answer to its first POST through the velloran scheme;
#   - launch to page drawn: until the page has drawn its results and said so;
#   - memory once the page is drawn: RSS and PSS summed over the program and its
#     WebKit helper processes (RSS counts shared libraries once per process, PSS
#     shares them out, so the truth lies nearer PSS).
#   The first run starts with empty web storage; the others reuse it.
#
# 2. The real program (BUILD_DIR/velloran, the window) in fixture mode against the
#   stand-in site (BUILD_DIR/velloran-standin-site, default scenario), signed out:
#   - launch to sign-in card drawn: the page shows only its boot line (a few dozen
#     colours) until the bridge has answered its first /local/state through the scheme;
#     then it draws the sign-in card (well over a thousand). The program cannot say when,
#     so the window is photographed (xwininfo, import) every VEL_BENCH_POLL_MS (100) and
#     the moment is the end of the first photograph with at least 200 distinct colours;
#     the figure is late by at most the time between photographs, which is reported as
#     the resolution (a photograph itself takes a while, so that time exceeds the
#     interval asked for);
#   - memory right after that: RSS and PSS (/proc/PID/smaps_rollup) summed over the
#     program and its WebKit helper processes, as for the probe.
#   The runs share one data directory: the first starts with empty web storage, the
#   others reuse it.
#
# 3. The floor: BUILD_DIR/bench_bare_window, one WebKitGTK view on a custom-scheme page,
#   measured the same way once its page has loaded and the same time has passed since
#   its launch as the program's median to the drawn card; then the ratio of the two
#   median PSS figures.
#
#   bench/window/run.sh [BUILD_DIR] [RUNS]     (default: build, 5)
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${1:-$root/build}
runs=${2:-5}
probe=$build/window_probe
app=$build/velloran
site=$build/velloran-standin-site
poll_ms=${VEL_BENCH_POLL_MS:-100}
source "$root/tests/window/lib.sh"

need_tools Xvfb dbus-daemon xwininfo import identify || exit 1
for f in "$probe" "$app" "$site"; do
  [[ -x $f ]] || { echo "no $f: build velloran, velloran-standin-site and the tests first" >&2; exit 1; }
done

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

# tree_memory PID: sets rss and pss (kB, summed over PID's program and the processes it
# started) and names (each process with its own PSS in MiB).
tree_memory() {
  local tree p
  mapfile -t tree < <(process_tree "$1")
  rss=$(sum_kb VmRSS status "${tree[@]}")
  pss=$(sum_kb Pss smaps_rollup "${tree[@]}")
  names=$(for p in "${tree[@]}"; do
    printf '%s=%s\n' "$(cat "/proc/$p/comm" 2>/dev/null)" "$(($(sum_kb Pss smaps_rollup "$p") / 1024))"
  done | sort | tr '\n' ' ')
}

echo "uptime before: $(uptime)"
echo
echo "window_probe ($probe)"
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
  tree_memory "$pid"
  awk -v i="$i" -v s="$start" -v f="$first" -v r="$ready" -v rss="$rss" -v pss="$pss" \
    -v names="$names" 'BEGIN {
      printf "%-4s %9.0f ms %9.0f ms %9.1f %9.1f %s\n", i, (f - s) / 1e6, (r - s) / 1e6,
        rss / 1024, pss / 1024, names }'
  kill -TERM "$pid"
  wait_exit "$pid" 30 >/dev/null
done

# now_ns: the time in nanoseconds from bash's own clock (microseconds, no process
# started), so polling costs no more than the photographs themselves.
now_ns() {
  local t=${EPOCHREALTIME/[.,]/}
  echo $((t * 1000))
}

# wait_drawn PID START_NS: photographs the window of PID's program until it shows at
# least 200 distinct colours; prints "DRAWN_NS GAP_NS COLOURS POLLS", where GAP_NS is
# the time since the end of the photograph before. False when the program ends or
# 90 s pass first.
wait_drawn() {
  local pid=$1 start=$2 id="" shot=$WORK/shot.png colours=0 polls=0 prev=$2 t next
  while (($(now_ns) - start < 90000000000)); do
    next=$(($(now_ns) + poll_ms * 1000000))
    kill -0 "$pid" 2>/dev/null || return 1
    [[ -z $id ]] && id=$(viewable_windows | head -n1)
    if [[ -n $id ]] && import -window "$id" "$shot" 2>/dev/null; then
      t=$(now_ns)
      polls=$((polls + 1))
      colours=$(identify -format "%k" "$shot" 2>/dev/null || echo 0)
      if ((colours >= 200)); then
        echo "$t $((t - prev)) $colours $polls"
        return 0
      fi
      prev=$t
    fi
    t=$(now_ns)
    ((next > t)) && sleep "$(awk -v n=$((next - t)) 'BEGIN { printf "%.3f", n / 1e9 }')"
  done
  return 1
}

echo
"$site" --port 0 >"$WORK/site.out" 2>"$WORK/site.err" &
STARTED_PIDS+=($!)
wait_for_line "$WORK/site.out" "listening on" "$!" 30 || { echo "the stand-in site did not start" >&2; exit 1; }
api=$(sed -n 's/^listening on //p' "$WORK/site.out")
data=$WORK/fixture
mkdir -p "$data"

# median VALUES...: the middle value (the mean of the two middle ones for an even count).
median() {
  printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END {
    if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

echo "velloran ($app, fixture mode against the stand-in site at $api; photographs every $poll_ms ms)"
drawn_ms=() gap_ms=() rss_mib=() pss_mib=()
printf '%-4s %12s %13s %8s %9s %9s %s\n' run card-drawn resolution colours "RSS MiB" "PSS MiB" "PSS MiB by process"
for i in $(seq 1 "$runs"); do
  start=$(now_ns)
  VELLOR_FIXTURE=1 VELLOR_API_URL=$api VELLOR_DATA_DIR=$data \
    "$app" >"$WORK/app$i.out" 2>"$WORK/app$i.err" &
  pid=$!
  STARTED_PIDS+=("$pid")
  if ! drawn=$(wait_drawn "$pid" "$start"); then
    echo "run $i: the sign-in card was never drawn" >&2
    cat "$WORK/app$i.err" >&2
    exit 1
  fi
  read -r at gap colours _ <<<"$drawn"
  tree_memory "$pid"
  drawn_ms+=("$(awk -v a="$at" -v s="$start" 'BEGIN { printf "%.0f", (a - s) / 1e6 }')")
  gap_ms+=("$(awk -v g="$gap" 'BEGIN { printf "%.0f", g / 1e6 }')")
  rss_mib+=("$(awk -v k="$rss" 'BEGIN { printf "%.1f", k / 1024 }')")
  pss_mib+=("$(awk -v k="$pss" 'BEGIN { printf "%.1f", k / 1024 }')")
  printf '%-4s %9s ms %10s ms %8s %9s %9s %s\n' "$i" "${drawn_ms[-1]}" "${gap_ms[-1]}" "$colours" \
    "${rss_mib[-1]}" "${pss_mib[-1]}" "$names"
  kill -TERM "$pid"
  wait_exit "$pid" 30 >/dev/null || echo "run $i: the program did not end cleanly on SIGTERM" >&2
done
printf '%-4s %9s ms %10s ms %8s %9s %9s\n' median "$(median "${drawn_ms[@]}")" \
  "$(median "${gap_ms[@]}")" "" "$(median "${rss_mib[@]}")" "$(median "${pss_mib[@]}")"

bare=$build/bench_bare_window
if [[ -x $bare ]]; then
  echo
  echo "bare WebKitGTK window ($bare), the floor"
  # Whole milliseconds: the median of an even number of runs may end in .5.
  settle_ms=$(printf '%.0f' "$(median "${drawn_ms[@]}")")
  bare_pss=()
  printf '%-4s %9s %9s %s\n' run "RSS MiB" "PSS MiB" "PSS MiB by process"
  for i in $(seq 1 "$runs"); do
    start=$(now_ns)
    "$bare" >"$WORK/bare$i.out" 2>"$WORK/bare$i.err" &
    pid=$!
    STARTED_PIDS+=("$pid")
    if ! wait_for_line "$WORK/bare$i.out" "BARE loaded" "$pid" 90; then
      echo "run $i: the bare window never loaded its page" >&2
      exit 1
    fi
    left=$((start + settle_ms * 1000000 - $(now_ns)))
    ((left > 0)) && sleep "$(awk -v n="$left" 'BEGIN { printf "%.3f", n / 1e9 }')"
    tree_memory "$pid"
    bare_pss+=("$(awk -v k="$pss" 'BEGIN { printf "%.1f", k / 1024 }')")
    printf '%-4s %9.1f %9s %s\n' "$i" "$(awk -v k="$rss" 'BEGIN { print k / 1024 }')" "${bare_pss[-1]}" "$names"
    kill -TERM "$pid"
    wait_exit "$pid" 30 >/dev/null
  done
  echo "median PSS: program $(median "${pss_mib[@]}") MiB, floor $(median "${bare_pss[@]}") MiB," \
    "ratio $(awk -v a="$(median "${pss_mib[@]}")" -v b="$(median "${bare_pss[@]}")" 'BEGIN { printf "%.2f", a / b }')"
fi
echo
echo "uptime after: $(uptime)"
