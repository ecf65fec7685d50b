#!/usr/bin/env bash
# The window test: a real window under Xvfb, driven through window_probe (a window
# with a small bridge of its own). Checks that the pages load through the velloran
# scheme and the bridge answers (the page verifies bodies, headers, parallel calls, a
# picture without a content type and local storage), takes a screenshot and checks it
# is not blank, and checks single instance with a session bus and without one: a
# second launch exits 0 and the first window stays the only one. Also quits once
# from a bridge call (a worker thread) and once by SIGTERM.
#
#   tests/window/run.sh [BUILD_DIR]      (default: build; the probe is BUILD_DIR/window_probe)
#
# The screenshot and the programs' output go to $VEL_ARTIFACTS/window
# (default test-artifacts/window).
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${1:-$root/build}
probe=$build/window_probe
artifacts=${VEL_ARTIFACTS:-$root/test-artifacts}/window
source "$here/lib.sh"
# Only used when the probe was built with AddressSanitizer.
export LSAN_OPTIONS="suppressions=$here/lsan.supp:print_suppressions=0${LSAN_OPTIONS:+:$LSAN_OPTIONS}"

need_tools Xvfb xwininfo xprop import identify display dbus-daemon || exit 1
[[ -x $probe ]] || { echo "no $probe: build the tests first" >&2; exit 1; }
mkdir -p "$artifacts"
rm -f "$artifacts"/*

private_env
trap 'stop_started; rm -rf "$WORK"' EXIT
start_xvfb || exit 1

passed=0
failed=0
ok() { echo "ok: $*"; passed=$((passed + 1)); }
bad() { echo "FAILED: $*"; failed=$((failed + 1)); }
check() {  # check DESCRIPTION COMMAND...
  local what=$1
  shift
  if "$@"; then ok "$what"; else bad "$what"; fi
}

APP_ID=app.velloran.WindowTest

# start_first NAME [ARGS...]: starts the probe, waits for its page's verdict; sets FIRST.
start_first() {
  local name=$1
  shift
  "$probe" --app-id "$APP_ID" "$@" >"$artifacts/$name.out" 2>"$artifacts/$name.err" &
  FIRST=$!
  STARTED_PIDS+=("$FIRST")
  if ! wait_for_line "$artifacts/$name.out" "PROBE check" "$FIRST" 90; then
    bad "$name: the page never reported (see $artifacts/$name.out, .err)"
    return 1
  fi
  check "$name: the page reached the bridge through the scheme and its checks passed" \
    grep -q "PROBE check ok" "$artifacts/$name.out"
  grep "PROBE check failed" "$artifacts/$name.out"
  return 0
}

# cover: puts another program's window over ours; sets COVER.
cover() {
  display -geometry +0+0 -size 800x700 xc:'#7f8c8d' &
  COVER=$!
  STARTED_PIDS+=("$COVER")
  for _ in $(seq 1 50); do
    [[ $(top_window) == ImageMagick* ]] && return 0
    sleep 0.1
  done
  return 1
}

# second_launch NAME: a second launch hands over, exits 0, brings the first window to
# the front, and no second window appears.
second_launch() {
  local name=$1
  check "$name: another window covers ours" cover
  "$probe" --app-id "$APP_ID" >"$artifacts/$name-second.out" 2>"$artifacts/$name-second.err" &
  local second=$!
  STARTED_PIDS+=("$second")
  wait_exit "$second" 30
  local status=$?
  check "$name: the second launch exits 0 (status $status)" test "$status" = 0
  check "$name: the second launch handed over" grep -q "PROBE handed-over" "$artifacts/$name-second.out"
  sleep 0.5
  check "$name: the first instance still runs" kill -0 "$FIRST"
  local count
  count=$(viewable_windows | wc -l)
  check "$name: exactly one window is shown (found $count)" test "$count" = 1
  local top
  top=$(top_window)
  check "$name: the hand-over brought the window to the front (top: $top)" test "$top" = Velloran
  kill "$COVER" 2>/dev/null
  wait "$COVER" 2>/dev/null
}

# stop_first NAME: SIGTERM closes the window the normal way: hook, then exit 0.
stop_first() {
  local name=$1
  kill -TERM "$FIRST"
  wait_exit "$FIRST" 30
  local status=$?
  check "$name: SIGTERM ends the window with status 0 (status $status)" test "$status" = 0
  check "$name: the shutdown hook ran" grep -q "PROBE shutdown" "$artifacts/$name.out"
}

screenshot() {
  local id shot=$artifacts/window.png
  id=$(viewable_windows | head -n1)
  if [[ -z $id ]]; then
    bad "screenshot: no window to photograph"
    return
  fi
  import -window "$id" "$shot"
  local size colours
  size=$(identify -format "%w %h" "$shot")
  colours=$(identify -format "%k" "$shot")
  read -r w h <<<"$size"
  check "screenshot: the window is at least 560x420 (is ${w}x${h})" test "$w" -ge 560 -a "$h" -ge 420
  # A blank or unpainted view has a handful of colours; the page's text and
  # gradients give thousands.
  check "screenshot: the page is drawn ($colours distinct colours)" test "$colours" -ge 200
  local hints
  hints=$(xprop -id "$id" WM_NORMAL_HINTS)
  check "window: minimum size 560x420" grep -q "minimum size: 560 by 420" <<<"$hints"
  check "window: no maximum size" bash -c '! grep -q "maximum size" <<<"$1"' _ "$hints"
}

echo "--- with a session bus"
start_bus || exit 1
if start_first bus; then
  screenshot
  second_launch bus
  stop_first bus
fi

echo "--- without a session bus (lock file and socket in XDG_RUNTIME_DIR)"
export DBUS_SESSION_BUS_ADDRESS="unix:path=$WORK/no-bus-here"
if start_first nobus; then
  check "nobus: the lock file and the socket are in the runtime folder" \
    test -f "$XDG_RUNTIME_DIR/$APP_ID.lock" -a -S "$XDG_RUNTIME_DIR/$APP_ID.sock"
  second_launch nobus
  stop_first nobus
fi

echo "--- quitting from a bridge call; local storage kept across runs"
"$probe" --app-id "$APP_ID" --quit-when-ready >"$artifacts/quit.out" 2>"$artifacts/quit.err" &
quitter=$!
STARTED_PIDS+=("$quitter")
wait_exit "$quitter" 90
status=$?
check "quit: the window quits itself from a bridge call with status 0 (status $status)" test "$status" = 0
check "quit: its page's checks passed" grep -q "PROBE check ok" "$artifacts/quit.out"
check "quit: the shutdown hook ran" grep -q "PROBE shutdown" "$artifacts/quit.out"
stored=$(sed -n 's/^PROBE stored-before //p' "$artifacts/quit.out")
check "quit: local storage remembers the two earlier runs (remembers ${stored:-none})" \
  test "${stored:-0}" -ge 2

echo "--- the real program in fixture mode against the stand-in site"
# The page shows only its boot line until the bridge has answered /local/state through
# the scheme; signed out, it then draws the sign-in card. So the drawn card proves the
# way page, scheme, bridge and service; the boot line alone has a few dozen colours,
# the card well over a thousand.
app=$build/velloran
site=$build/velloran-standin-site
if [[ -x $app && -x $site ]]; then
  export DBUS_SESSION_BUS_ADDRESS=
  start_bus || exit 1
  "$site" --port 0 --control >"$artifacts/site.out" 2>"$artifacts/site.err" &
  STARTED_PIDS+=($!)
  wait_for_line "$artifacts/site.out" "listening on" "$!" 30
  api=$(sed -n 's/^listening on //p' "$artifacts/site.out")
  export VELLOR_FIXTURE=1 VELLOR_API_URL=$api VELLOR_DATA_DIR=$WORK/fixture
  "$app" >"$artifacts/velloran.out" 2>"$artifacts/velloran.err" &
  FIRST=$!
  STARTED_PIDS+=("$FIRST")
  shot=$artifacts/velloran.png
  colours=0
  for _ in $(seq 1 120); do
    id=$(viewable_windows | head -n1)
    if [[ -n $id ]] && import -window "$id" "$shot" 2>/dev/null; then
      colours=$(identify -format "%k" "$shot")
      ((colours >= 200)) && break
    fi
    kill -0 "$FIRST" 2>/dev/null || break
    sleep 0.5
  done
  check "velloran: the sign-in page is drawn from the bridge's answer ($colours distinct colours)" \
    test "$colours" -ge 200
  "$app" >"$artifacts/velloran-second.out" 2>"$artifacts/velloran-second.err" &
  second=$!
  STARTED_PIDS+=("$second")
  wait_exit "$second" 30
  status=$?
  check "velloran: a second launch exits 0 (status $status)" test "$status" = 0
  sleep 0.5
  check "velloran: the first instance still runs" kill -0 "$FIRST"
  count=$(viewable_windows | wc -l)
  check "velloran: exactly one window is shown (found $count)" test "$count" = 1
  kill -TERM "$FIRST"
  wait_exit "$FIRST" 30
  status=$?
  check "velloran: SIGTERM closes the window with status 0 (status $status)" test "$status" = 0
  unset VELLOR_FIXTURE VELLOR_API_URL VELLOR_DATA_DIR
else
  bad "no $app or $site: build them first"
fi

echo "window: $passed passed, $failed failed"
((failed == 0))
