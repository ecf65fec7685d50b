#!/usr/bin/env bash
# Crash and soak runs of the whole program against the stand-ins (not pass/fail tests;
# the figures go in a report). Builds what it needs in BUILD_DIR (default build/).
#
#   bench/crash/run.sh kill [--kills 1000] [--seed N]      SIGKILL at random moments of writes
#   bench/crash/run.sh soak [--minutes 60] [--seed N]      serve mode under polling, operations
#                                                          and site faults
#   VEL_CRASH_BUILD=build-tsan bench/crash/run.sh soak --minutes 10
#       the soak under ThreadSanitizer: configure that build first with
#       scripts/build build-tsan -DVEL_SANITIZE=thread -DVEL_TESTS=OFF -DVEL_BENCH=ON
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${VEL_CRASH_BUILD:-$root/build}
mode=${1:?usage: bench/crash/run.sh kill|soak [options]}
shift
ninja -C "$build" velloran velloran-standin-magpie bench_crash >/dev/null
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:log_path=$build/tsan-soak"
exec "$build/bench_crash" "$mode" --program "$build/velloran" --magpie "$build/velloran-standin-magpie" "$@"
