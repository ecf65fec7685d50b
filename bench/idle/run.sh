#!/usr/bin/env bash
# Idle benchmark (not a pass/fail test): the CPU the program's window spends while
# hidden. Under Xvfb, starts the real program (BUILD_DIR/velloran) in fixture mode
# against the stand-in site, signed out with a fresh data directory; once its window is
# mapped it lets the page settle (VEL_BENCH_SETTLE seconds, 10), unmaps the window with
# `xdotool windowunmap` (as a window manager does when the window is minimised), waits
# 2 s more, then reads utime + stime (/proc/PID/stat) of the program and every process
# it started (WebKit's web and network processes) at the start and the end of a window
# of SECONDS, and reports the difference as a percentage of one CPU, in all and by
# process, in Markdown on stdout and in test-artifacts/bench/idle.md. A process that
# ends inside the window loses its time; the report says so.
# VEL_BENCH_ALSO_SHOWN=1 first measures the shown window the same way, for comparison.
# VEL_BENCH_SIGNED_IN=1 signs in first (the demo account, typed into the sign-in card
# with xdotool, checked against the stand-in site's counters), so the hidden window is
# a signed-in one with everything its pages poll.
#
#   bench/idle/run.sh [BUILD_DIR] [SECONDS]     (default: build, 300)
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${1:-$root/build}
seconds=${2:-300}
settle=${VEL_BENCH_SETTLE:-10}
app=$build/velloran
site=$build/velloran-standin-site
source "$root/tests/window/lib.sh"

need_tools Xvfb dbus-daemon xwininfo || exit 1
command -v xdotool >/dev/null || { echo "missing xdotool: apt-get install -y xdotool" >&2; exit 1; }
for f in "$app" "$site"; do
  [[ -x $f ]] || { echo "no $f: build velloran and velloran-standin-site first" >&2; exit 1; }
done
[[ $seconds =~ ^[1-9][0-9]*$ ]] || { echo "bad number of seconds: $seconds" >&2; exit 2; }

private_env
trap 'stop_started; rm -rf "$WORK"' EXIT
start_xvfb || exit 1
start_bus || exit 1

"$site" --port 0 --control >"$WORK/site.out" 2>"$WORK/site.err" &
STARTED_PIDS+=($!)
wait_for_line "$WORK/site.out" "listening on" "$!" 30 || { echo "the stand-in site did not start" >&2; exit 1; }
api=$(sed -n 's/^listening on //p' "$WORK/site.out")
mkdir -p "$WORK/fixture"

VELLOR_FIXTURE=1 VELLOR_API_URL=$api VELLOR_DATA_DIR=$WORK/fixture \
  "$app" >"$WORK/app.out" 2>"$WORK/app.err" &
pid=$!
STARTED_PIDS+=("$pid")

ids=()
for _ in $(seq 1 600); do
  kill -0 "$pid" 2>/dev/null || { echo "the program ended:" >&2; cat "$WORK/app.err" >&2; exit 1; }
  mapfile -t ids < <(viewable_windows)
  ((${#ids[@]})) && break
  sleep 0.1
done
((${#ids[@]})) || { echo "the window never showed" >&2; exit 1; }
# ticks PIDS...: "PID COMM TICKS" for each, TICKS = utime + stime.
ticks() {
  local p line f
  for p in "$@"; do
    { line=$(<"/proc/$p/stat"); } 2>/dev/null || continue
    read -r -a f <<<"${line##*) }"
    echo "$p $(<"/proc/$p/comm") $((f[11] + f[12]))"
  done
}

# measure NAME: CPU ticks of the program's tree over the next $seconds into
# $WORK/NAME.before and $WORK/NAME.after; the window's length in microseconds into
# $WORK/NAME.us.
measure() {
  local tree start end
  mapfile -t tree < <(process_tree "$pid")
  ticks "${tree[@]}" >"$WORK/$1.before"
  start=${EPOCHREALTIME/[.,]/}
  sleep "$seconds"
  mapfile -t tree < <(process_tree "$pid")
  ticks "${tree[@]}" >"$WORK/$1.after"
  end=${EPOCHREALTIME/[.,]/}
  echo $((end - start)) >"$WORK/$1.us"
  kill -0 "$pid" 2>/dev/null || { echo "the program ended during the window" >&2; exit 1; }
}

# table NAME: the Markdown table of a measured window.
table() {
  awk -v hz="$(getconf CLK_TCK)" -v us="$(<"$WORK/$1.us")" '
    FNR == NR { before[$1] = $3; next }
    {
      d = $3 - ($1 in before ? before[$1] : 0)
      if (!($1 in before)) born = born " " $2 "(" $1 ")"
      seen[$1] = 1
      total += d
      rows = rows sprintf("| %s (%s) | %d | %.3f |\n", $2, $1, d, 100 * d / hz / (us / 1e6))
    }
    END {
      for (p in before) if (!(p in seen)) gone = gone " " p
      printf "Window: %.1f s; clock ticks of %d per second.\n\n", us / 1e6, hz
      print "| process | ticks | % of one CPU |"
      print "|---|---:|---:|"
      printf "%s", rows
      printf "| all | %d | %.3f |\n", total, 100 * total / hz / (us / 1e6)
      if (born != "") print "\nStarted inside the window:" born
      if (gone != "") print "\nEnded inside the window (their time is lost):" gone
    }' "$WORK/$1.before" "$WORK/$1.after"
}


# counter ROUTE: how often the stand-in site answered ROUTE ("POST /api/v1/auth/login").
counter() {
  curl -s "$api/__control/counters" | python3 -c '
import json, sys
print(json.load(sys.stdin).get("counters", {}).get(sys.argv[1], 0))' "$1"
}

# sign_in: types the demo account into the sign-in card (the e-mail field has the
# focus; Enter on it moves to the password) and waits until the site saw the sign-in.
sign_in() {
  local id=${ids[0]}
  xdotool windowfocus --sync "$id" 2>/dev/null
  xdotool type --delay 30 "${VEL_BENCH_EMAIL:-demo@velloran.test}"
  xdotool key Tab
  xdotool type --delay 30 "${VEL_BENCH_PASSWORD:-velloran-demo}"
  xdotool key Return
  for _ in $(seq 1 100); do
    (($(counter "POST /api/v1/auth/login") > 0)) && { sleep "$settle"; return 0; }
    sleep 0.2
  done
  echo "the sign-in never reached the stand-in site" >&2
  exit 1
}

# report: hides the window, measures, and prints the Markdown report.
report() {
  sleep "$settle"
  local state="signed out"
  if [[ ${VEL_BENCH_SIGNED_IN:-0} == 1 ]]; then
    sign_in
    state="signed in as the demo account ($(counter "GET /api/v1/user/profile") profile reads before hiding)"
  fi
  [[ ${VEL_BENCH_ALSO_SHOWN:-0} == 1 ]] && measure shown
  for id in "${ids[@]}"; do xdotool windowunmap --sync "$id"; done
  if [[ -n $(viewable_windows) ]]; then
    echo "the window is still shown after windowunmap" >&2
    exit 1
  fi
  sleep 2
  measure hidden

  echo "## Idle CPU with the window hidden"
  echo
  echo "Program \`$app\`, fixture mode against the stand-in site, $state; Xvfb, the window"
  echo "unmapped with xdotool ${settle} s after it showed; CPU = utime + stime of the program"
  echo "and the processes it started over the window, as % of one CPU."
  echo
  table hidden
  if [[ -f $WORK/shown.us ]]; then
    echo
    echo "### For comparison: the same window shown, over the $seconds s before it was hidden"
    echo
    table shown
  fi
}

source "$root/bench/common/report.sh"
write_report idle "Idle benchmark" "$app" report
