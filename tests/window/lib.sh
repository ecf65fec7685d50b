# Helpers for driving real windows under Xvfb: shared by tests/window/run.sh and
# bench/window/run.sh. Source it; every process it starts is recorded in STARTED_PIDS
# and ended by stop_started (by id, never by name).

STARTED_PIDS=()

need_tools() {  # need_tools TOOL...
  local missing=()
  for t in "$@"; do command -v "$t" >/dev/null || missing+=("$t"); done
  if ((${#missing[@]})); then
    echo "missing ${missing[*]}: run scripts/setup (xvfb, imagemagick, x11-utils, dbus-daemon)" >&2
    return 1
  fi
}

# A private home for WebKit's storage and everything else the window writes, so a run
# never touches the real one. Sets WORK.
private_env() {
  WORK=$(mktemp -d /tmp/vel-window-XXXXXX)
  mkdir -p "$WORK/home" "$WORK/run"
  chmod 700 "$WORK/run"
  export HOME=$WORK/home XDG_CONFIG_HOME=$WORK/home/.config XDG_DATA_HOME=$WORK/home/.local/share
  export XDG_CACHE_HOME=$WORK/home/.cache XDG_STATE_HOME=$WORK/home/.local/state
  export XDG_RUNTIME_DIR=$WORK/run
  # What WebKitGTK needs under Xvfb: no GPU compositing, and no accessibility bus.
  export WEBKIT_DISABLE_COMPOSITING_MODE=1 NO_AT_BRIDGE=1 GDK_BACKEND=x11
  unset WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS
}

# Starts Xvfb on a display number it picks itself; exports DISPLAY.
start_xvfb() {
  local fifo=$WORK/display
  Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$fifo" 2>"$WORK/xvfb.log" &
  STARTED_PIDS+=($!)
  for _ in $(seq 1 100); do
    [[ -s $fifo ]] && break
    sleep 0.1
  done
  [[ -s $fifo ]] || { echo "Xvfb did not start" >&2; return 1; }
  export DISPLAY=":$(head -n1 "$fifo")"
}

# Starts a private D-Bus session bus; exports DBUS_SESSION_BUS_ADDRESS.
start_bus() {
  local file=$WORK/bus
  dbus-daemon --session --nofork --print-address=3 3>"$file" 2>"$WORK/bus.log" &
  STARTED_PIDS+=($!)
  for _ in $(seq 1 100); do
    [[ -s $file ]] && break
    sleep 0.1
  done
  [[ -s $file ]] || { echo "dbus-daemon did not start" >&2; return 1; }
  export DBUS_SESSION_BUS_ADDRESS=$(head -n1 "$file")
}

stop_started() {
  local pid
  for pid in "${STARTED_PIDS[@]}"; do kill "$pid" 2>/dev/null; done
  for pid in "${STARTED_PIDS[@]}"; do wait "$pid" 2>/dev/null; done
  STARTED_PIDS=()
}

# wait_for_line FILE PATTERN PID SECONDS: true once FILE has a line matching PATTERN;
# false when PID ends first or time runs out.
wait_for_line() {
  local file=$1 pattern=$2 pid=$3 seconds=$4
  local tries=$((seconds * 10))
  for _ in $(seq 1 "$tries"); do
    grep -q -- "$pattern" "$file" 2>/dev/null && return 0
    kill -0 "$pid" 2>/dev/null || { grep -q -- "$pattern" "$file" 2>/dev/null; return; }
    sleep 0.1
  done
  return 1
}

# wait_exit PID SECONDS: the exit status of PID (a child of this shell), or 124 after
# SECONDS (the process is then left running for the caller to end).
wait_exit() {
  local pid=$1 seconds=$2
  for _ in $(seq 1 $((seconds * 10))); do
    if ! kill -0 "$pid" 2>/dev/null; then
      wait "$pid"
      return
    fi
    sleep 0.1
  done
  return 124
}

# Ids of the mapped top-level windows titled "Velloran" (GDK's unmapped leader
# window has the same name).
viewable_windows() {
  local id
  xwininfo -root -tree | awk '/"Velloran": \(/ {print $1}' | while read -r id; do
    xwininfo -id "$id" | grep -q "Map State: IsViewable" && echo "$id"
  done
}

# The name of the top-most mapped window (xwininfo lists children top first).
top_window() {
  local id name
  xwininfo -root -children | awk '/^ +0x/ {print $1}' | while read -r id; do
    if xwininfo -id "$id" | grep -q "Map State: IsViewable"; then
      xwininfo -id "$id" | sed -n 's/^xwininfo: Window id: [^ ]* "\(.*\)"$/\1/p'
      break
    fi
  done
}

# The process and all its descendants (WebKit's web and network processes).
process_tree() {
  local root=$1 stat line pid ppid
  echo "$root"
  for stat in /proc/[0-9]*/stat; do
    { line=$(<"$stat"); } 2>/dev/null || continue  # processes come and go meanwhile
    pid=${line%% *}
    line=${line##*) }  # the command name may hold blanks; the fields after it do not
    read -r _ ppid _ <<<"$line"
    [[ $ppid == "$root" ]] && process_tree "$pid"
  done
}
