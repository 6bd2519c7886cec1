#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for SECONDS (default 60) over the seeds the
# project makes and, when present, the shared corpus of real files (read only: new inputs go to a
# temporary directory that is removed at the end). Fails on any finding: crash, leak, sanitizer
# report, timeout or out-of-memory; the input is kept in build-fuzz/artifacts.
# Usage: scripts/fuzz.sh [-j] [SECONDS] [TARGET...]   (-j runs the targets at the same time)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
parallel=0
if [ "${1:-}" = -j ]; then
  parallel=1
  shift
fi
seconds="${1:-60}"
[ $# -gt 0 ] && shift
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=(FuzzInfo FuzzLoadComposite FuzzLoadLayers FuzzLoadChannels FuzzSave)

"$root/scripts/deps.sh"
build="$root/build-fuzz"
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DPSD_BUILD_FUZZERS=ON -DPSD_BUILD_TESTS=OFF \
  -DPSD_BUILD_BENCHMARKS=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" --target MakeFuzzSeeds "${targets[@]}"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/seeds"
"$build/fuzz/MakeFuzzSeeds" "$work/seeds" >/dev/null
corpus=()
shared="${PSD_CORPUS_DIR:-$root/../shared/corpus}"
if [ -f "$shared/manifest.tsv" ]; then
  corpus+=("$shared")
elif [ "${CI:-}" = true ]; then
  echo "real-file corpus not found at $shared (set PSD_CORPUS_DIR); CI runs need it" >&2
  exit 1
else
  echo "note: real-file corpus not found at $shared (set PSD_CORPUS_DIR): fuzzing the generated seeds only" >&2
fi
artifacts="$build/artifacts"
mkdir -p "$artifacts"
export ASAN_OPTIONS="detect_leaks=1:allocator_may_return_null=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"

# A run longer than -timeout seconds on one input is a hang: the targets' host has no cap but the 64 MB
# memory limit, and the codec keeps every load in proportion to the input (at most 64 bytes of PackBits rows
# or 1032 bytes of ZIP rows a byte), which takes a few seconds at the most. More than 2 GB resident is a
# runaway.
run_target() {
  local t="$1"
  mkdir -p "$work/$t"
  "$build/fuzz/$t" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=2048 -max_len=1048576 \
    -dict="$root/fuzz/psd.dict" -artifact_prefix="$artifacts/$t-" -print_final_stats=1 \
    "$work/$t" "$work/seeds" "${corpus[@]}" >"$work/$t.log" 2>&1
}

report() {
  local t="$1" rc="$2"
  if [ "$rc" -eq 0 ]; then
    echo "$t: clean, $(grep -oE 'stat::number_of_executed_units: [0-9]+' "$work/$t.log" | grep -oE '[0-9]+$') executions"
  else
    tail -n 60 "$work/$t.log"
    echo "$t: FINDING (exit $rc); the input is in $artifacts"
    status=1
  fi
}

status=0
echo "== ${#targets[@]} target(s), ${seconds}s each$([ $parallel = 1 ] && echo ', at the same time') =="
if [ $parallel = 1 ]; then
  declare -A pids
  for t in "${targets[@]}"; do
    run_target "$t" &
    pids[$t]=$!
  done
  for t in "${targets[@]}"; do
    rc=0
    wait "${pids[$t]}" || rc=$?
    report "$t" "$rc"
  done
else
  for t in "${targets[@]}"; do
    rc=0
    run_target "$t" || rc=$?
    report "$t" "$rc"
  done
fi
exit $status
