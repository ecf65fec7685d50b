#!/usr/bin/env bash
# Fuzzes the settings editor (members, setKey) with libFuzzer: builds
# fuzz/settings_edit_fuzz.cc with Debian's clang (address and undefined-behaviour
# sanitizers) in its own folder and runs it from the seed corpus in
# fuzz/corpus/settings_edit/.
#
#   bench/fuzz_settings.sh [RUNS] [libFuzzer flags...]   (RUNS default 10000000)
#   VEL_FUZZ_DIR=<dir>      build and work folder (default build-fuzz-settings)
#   VEL_FUZZ_MERGE=1        afterwards, merge what the run found into the seed corpus
#
# New inputs go to <dir>/corpus, crashes to <dir>/crashes/; the last lines printed
# are libFuzzer's final counts (executions, cov, ft). Not part of CI: a long run
# belongs on a quiet machine.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
dir=${VEL_FUZZ_DIR:-build-fuzz-settings}
runs=${1:-10000000}
shift || true

# clang 16: libstdc++ 12's std::expected needs conditionally trivial special members.
cxx=""
for c in clang++-16 clang++; do
  if command -v "$c" >/dev/null; then cxx=$c; break; fi
done
[[ -n "$cxx" ]] || { echo "fuzz_settings: no clang++ (scripts/setup installs it)" >&2; exit 1; }

mkdir -p "$dir/corpus" "$dir/crashes"
sources=(
  fuzz/settings_edit_fuzz.cc
  src/magpie/settings_edit.cpp
  src/core/json_tokens.cpp
  src/core/error.cpp
  src/core/text.cpp
  src/core/context.cpp
)
binary="$dir/settings_edit_fuzz"
newest=$(ls -t "${sources[@]}" src/magpie/settings_edit.h src/core/json_tokens.h | head -1)
if [[ ! -x "$binary" || "$newest" -nt "$binary" ]]; then
  echo "fuzz_settings: building with $cxx"
  # libstdc++ 12 offers std::expected only when the compiler announces C++20
  # concepts in full; clang implements what <expected> uses but announces less.
  "$cxx" -std=c++2b -Wno-builtin-macro-redefined -U__cpp_concepts -D__cpp_concepts=202002L \
    -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
    -g -O1 -I"$root/src" "${sources[@]/#/$root/}" -o "$binary"
fi

"$binary" -runs="$runs" -max_len=4096 -print_final_stats=1 \
  -artifact_prefix="$dir/crashes/" "$@" "$dir/corpus" fuzz/corpus/settings_edit

if [[ "${VEL_FUZZ_MERGE:-}" == 1 ]]; then
  "$binary" -set_cover_merge=1 fuzz/corpus/settings_edit "$dir/corpus"
fi
