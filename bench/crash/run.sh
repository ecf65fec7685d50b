#!/usr/bin/env bash
# Crash and soak runs of the whole program against the stand-ins (not pass/fail tests;
# the figures go in a report). Builds what it needs in BUILD_DIR (default build/).
#
#   bench/crash/run.sh kill [--kills 1000] [--seed N]      SIGKILL at random moments of writes
#   bench/crash/run.sh soak [--minutes 60] [--seed N]      serve mode under polling, operations
#                                                          and site faults
#   VEL_CRASH_PROGRAM=build-tsan-soak/velloran bench/crash/run.sh soak --minutes 10
#       the soak of a ThreadSanitizer program (the driver and the stand-ins stay those
#       of BUILD_DIR); make it with
#       scripts/build build-tsan-soak -DVEL_SANITIZE=thread -DVEL_TESTS=OFF -DVEL_BENCH=OFF
#       and look for reports in build-tsan-soak/tsan-soak.* afterwards
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${VEL_CRASH_BUILD:-$root/build}
program=${VEL_CRASH_PROGRAM:-$build/velloran}
mode=${1:?usage: bench/crash/run.sh kill|soak [options]}
shift
ninja -C "$build" velloran velloran-standin-magpie bench_crash >/dev/null
export TSAN_OPTIONS="halt_on_error=0:second_deadlock_stack=1:log_path=$(dirname "$program")/tsan-soak"
exec "$build/bench_crash" "$mode" --program "$program" --magpie "$build/velloran-standin-magpie" "$@"
