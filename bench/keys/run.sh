#!/usr/bin/env bash
# Randomized fault schedules of Connect against the stand-in site (not a pass/fail
# test). Builds nothing: build the driver first, e.g.
#   ninja -C build bench_keys_faults
#
#   bench/keys/run.sh [BUILD_DIR] [--schedules N] [--seed N]
#
# Exits 2 when the site holds more or fewer keys than connected intents, or when a
# creation was reported refused although the site made the key.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${1:-$root/build}
shift || true
driver=$build/bench_keys_faults
[[ -x $driver ]] || { echo "no $driver: build it first" >&2; exit 1; }
exec "$driver" "$@"
