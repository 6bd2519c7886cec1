#!/usr/bin/env bash
# Builds the benchmark in Release mode and runs it. Extra arguments go to psd-bench
# (--size N, --height H, --runs R, --case NAME[,NAME...], --dir DIR, --checksum, --keep).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/deps.sh"
cmake -S "$root" -B "$root/build-release" -DCMAKE_BUILD_TYPE=Release -DPSD_BUILD_TESTS=OFF >/dev/null
cmake --build "$root/build-release" -j "$(nproc)" --target psd-bench
"$root/build-release/bench/psd-bench" "$@"
