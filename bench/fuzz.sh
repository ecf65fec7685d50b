#!/usr/bin/env bash
# Builds the fuzz targets (fuzz/) in their own clang build and runs each of them.
#
#   bench/fuzz.sh [SECONDS]        fuzz each target for SECONDS (default 60), then print
#                                  executions, coverage and crashes per target
#   bench/fuzz.sh --regress [SEC]  the CI check: every seed and saved crash input of
#                                  each target once, then SEC seconds (default 3) of
#                                  fuzzing from them; fails on any crash
#
# Environment: VEL_FUZZ_DIR (build directory, default build-fuzz), VEL_FUZZ_JOBS
# (targets run at once, default half the cores), VEL_FUZZ_TARGETS (names, default all:
# every folder of fuzz/ with a fuzz.cpp). New inputs that reach new code go to
# DIR/corpus/NAME, crash inputs to DIR/crashes/NAME; neither touches the repository,
# unless VEL_FUZZ_MERGE=1, which afterwards folds each target's new inputs into its
# seed corpus fuzz/NAME/corpus (libFuzzer's set cover: the fewest that keep every
# feature).
set -uo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

regress=""
if [[ "${1:-}" == "--regress" ]]; then
  regress=1
  shift
fi
seconds=${1:-$([[ -n "$regress" ]] && echo 3 || echo 60)}
dir=${VEL_FUZZ_DIR:-build-fuzz}
jobs=${VEL_FUZZ_JOBS:-$(( ($(nproc) + 1) / 2 ))}

cxx=""
for c in clang++-16 clang++-17 clang++-18 clang++-19 clang++; do
  if command -v "$c" >/dev/null; then cxx=$c; break; fi
done
[[ -n "$cxx" ]] || { echo "fuzz: no clang++ (scripts/setup installs clang-16)"; exit 1; }
cc=${cxx/clang++/clang}

if [[ -n "${VEL_FUZZ_TARGETS:-}" ]]; then
  read -r -a targets <<<"$VEL_FUZZ_TARGETS"
else
  targets=()
  for f in fuzz/*/fuzz.cpp; do targets+=("$(basename "$(dirname "$f")")"); done
fi

start=$(date +%s)
if [[ ! -f "$dir/build.ninja" ]]; then
  cmake -S . -B "$dir" -G Ninja -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
    -DVEL_FUZZ=ON -DVEL_SANITIZE=address -DVEL_TESTS=OFF -DVEL_BENCH=OFF -DVEL_WERROR=ON \
    >/dev/null || exit 1
fi
ninja -C "$dir" ${VEL_NINJA_FLAGS:-} "${targets[@]/#/fuzz_}" >"$dir/fuzz-build.log" 2>&1 || {
  tail -40 "$dir/fuzz-build.log"
  echo "fuzz: build failed"
  exit 1
}
echo "fuzz: built ${#targets[@]} targets in $(( $(date +%s) - start )) s"

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:symbolize=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export LSAN_OPTIONS="suppressions=$root/tests/lsan.supp:print_suppressions=0"

run_one() {  # run_one NAME: fuzzes one target, leaves its log in DIR/logs/NAME.log
  local name=$1
  local work="$dir/corpus/$name" crashes="$dir/crashes/$name" log="$dir/logs/$name.log"
  mkdir -p "$work" "$crashes" "$dir/logs"
  local seeds="fuzz/$name/corpus"
  local args=(-max_total_time="$seconds" -print_final_stats=1 -timeout=10 -rss_limit_mb=2048
    -max_len=65536 -artifact_prefix="$crashes/")
  [[ -f "fuzz/$name/dict" ]] && args+=(-dict="fuzz/$name/dict")
  if [[ -n "$regress" ]]; then
    # Every input in the repository once (seeds and the crash inputs kept as seeds),
    # then a little fuzzing from a scratch copy.
    "$dir/fuzz/fuzz_$name" -runs=0 "${args[@]}" "$seeds" >"$log" 2>&1 || return 1
    # A fixed seed: the same code meets the same inputs on every run, so a CI run
    # does not fail by chance on a fault that the previous one passed over.
    rm -rf "$work" && mkdir -p "$work"
    "$dir/fuzz/fuzz_$name" -seed=1 "${args[@]}" "$work" "$seeds" >>"$log" 2>&1 || return 1
  else
    "$dir/fuzz/fuzz_$name" "${args[@]}" "$work" "$seeds" >"$log" 2>&1 || return 1
  fi
}

mkdir -p "$dir/logs"
for name in "${targets[@]}"; do
  while (( $(jobs -rp | wc -l) >= jobs )); do wait -n; done
  [[ -n "$regress" ]] && rm -rf "$dir/crashes/$name"
  ( run_one "$name"; echo $? >"$dir/logs/$name.rc" ) &
done
wait
declare -A status
failed=()
for name in "${targets[@]}"; do
  if [[ "$(cat "$dir/logs/$name.rc" 2>/dev/null)" == 0 ]]; then
    status[$name]=ok
  else
    status[$name]=CRASH
    failed+=("$name")
  fi
done

printf '%-16s %12s %10s %8s %8s %8s  %s\n' target executions exec/s cov features crashes result
for name in "${targets[@]}"; do
  log="$dir/logs/$name.log"
  execs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | tail -1 | grep -o '[0-9]*$')
  speed=$(grep -o 'stat::average_exec_per_sec: *[0-9]*' "$log" | tail -1 | grep -o '[0-9]*$')
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | grep -o '[0-9]*$')
  ft=$(grep -o 'ft: [0-9]*' "$log" | tail -1 | grep -o '[0-9]*$')
  crashes=$(find "$dir/crashes/$name" -type f 2>/dev/null | wc -l)
  printf '%-16s %12s %10s %8s %8s %8s  %s\n' "$name" "${execs:-?}" "${speed:-?}" "${cov:-?}" \
    "${ft:-?}" "$crashes" "${status[$name]}"
done
if [[ "${VEL_FUZZ_MERGE:-}" == 1 && -z "$regress" ]]; then
  for name in "${targets[@]}"; do
    "$dir/fuzz/fuzz_$name" -merge=1 "fuzz/$name/corpus" "$dir/corpus/$name" >>"$dir/logs/$name.merge.log" 2>&1 &&
      echo "fuzz: $name: seeds now $(find "fuzz/$name/corpus" -type f | wc -l)"
  done
fi
if ((${#failed[@]})); then
  for name in "${failed[@]}"; do
    echo "--- $name"
    grep -B2 -A25 'ERROR:\|property broken\|runtime error' "$dir/logs/$name.log" | head -60
  done
  echo "fuzz: crashed: ${failed[*]} (inputs in $dir/crashes/)"
  exit 1
fi
echo "fuzz: ${#targets[@]} targets, no crash, $(( $(date +%s) - start )) s in all"
