#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for SECONDS (default 60) over the seeds the
# project makes and, when present, the shared corpus of real files. Usage: scripts/fuzz.sh [SECONDS] [TARGET...]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/deps.sh"
seconds="${1:-60}"; shift || true
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=(FuzzInfo FuzzLoadComposite FuzzLoadLayers FuzzLoadChannels FuzzSave)
build="$root/build-fuzz"
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DPSD_BUILD_FUZZERS=ON -DPSD_BUILD_TESTS=OFF \
  -DPSD_BUILD_BENCHMARKS=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" --target MakeFuzzSeeds "${targets[@]}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/seeds"
"$build/fuzz/MakeFuzzSeeds" "$work/seeds" >/dev/null
corpus=()
shared="$root/../shared/corpus"
[ -d "$shared" ] && corpus+=("$shared")
export ASAN_OPTIONS="detect_leaks=1:allocator_may_return_null=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
artifacts="$build/artifacts"
mkdir -p "$artifacts"
status=0
for t in "${targets[@]}"; do
  mkdir -p "$work/$t"
  echo "== $t for ${seconds}s =="
  if "$build/fuzz/$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=1048576 \
      -artifact_prefix="$artifacts/$t-" -print_final_stats=1 \
      "$work/$t" "$work/seeds" "${corpus[@]}" >"$work/$t.log" 2>&1; then
    grep -E 'stat::number_of_executed_units|stat::peak_rss_mb' "$work/$t.log" || true
  else
    tail -n 60 "$work/$t.log"
    echo "$t found a problem; the input is in $artifacts"
    status=1
  fi
done
exit $status
