# Sourced by the benchmark scripts. write_report NAME TITLE PROGRAM DRIVER [ARGS...]
# runs DRIVER ARGS..., which prints a Markdown report, framed by a header (date, work
# tree, PROGRAM's build time, machine, load before) and the load after; writes it to
# stdout and to test-artifacts/bench/NAME.md, and returns the driver's status.
write_report() {
  local name=$1 title=$2 program=$3 root status=0 report out
  shift 3
  root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
  out=$root/test-artifacts/bench/$name.md
  mkdir -p "$(dirname "$out")"
  report=$(mktemp "${TMPDIR:-/tmp}/vel-bench-$name.XXXXXX")
  {
    echo "# $title"
    echo
    echo "- date: $(date -u '+%Y-%m-%d %H:%M:%S UTC')"
    echo "- work tree: $(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo unknown)$(
      git -C "$root" diff --quiet HEAD 2>/dev/null || echo ' (with uncommitted changes)')"
    echo "- program: $program, built $(date -u -r "$program" '+%Y-%m-%d %H:%M:%S UTC')"
    echo "- machine: $(nproc) CPUs, $(sed -n 's/^model name\s*: //p' /proc/cpuinfo | head -n 1)"
    echo "- uptime before: $(uptime)"
    echo
  } >"$report"
  "$@" >>"$report" || status=$?
  {
    echo
    echo "- uptime after: $(uptime)"
  } >>"$report"
  cp "$report" "$out"
  cat "$report"
  rm -f "$report"
  return "$status"
}
