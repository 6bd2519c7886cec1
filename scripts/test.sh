#!/usr/bin/env bash
# Builds and runs every test three times: a normal build (RelWithDebInfo), a Release build (optimisation
# changes what undefined behaviour does) and an AddressSanitizer + UndefinedBehaviorSanitizer build.
# Then the concurrency tests alone in a ThreadSanitizer build (only that program is built).
# Pass --normal, --release, --sanitize or --tsan to run only one of them.
#
# The real-file suites read the corpus named by PSD_CORPUS_DIR (default ../shared/corpus beside the
# checkout); without it they are skipped, and the last line says so. Under CI=true a missing corpus
# fails, and warnings are errors.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/deps.sh"
jobs="$(nproc)"
which="${1:-all}"

corpus="${PSD_CORPUS_DIR:-$root/../shared/corpus}"
corpus="$(realpath -m "$corpus")"
export PSD_CORPUS_DIR="$corpus"
werror=OFF
if [ "${CI:-}" = true ] || [ "${PSD_WERROR:-}" = ON ]; then werror=ON; fi

skipped=()
run_build() {
  local dir="$1" type="$2"; shift 2
  cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE="$type" -DPSD_WERROR="$werror" \
    -DPSD_CORPUS_DIR="$corpus" "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  local log="$dir/ctest.log" status=0
  (cd "$dir" && ctest --output-on-failure -j "$jobs") 2>&1 | tee "$log" || status=$?
  [ "$status" -eq 0 ] || exit "$status"
  # ctest lists the tests that skipped themselves as "NAME (Skipped)"; the cli groups list theirs.
  while read -r name; do skipped+=("$name"); done < <(
    { sed -n 's/^[[:space:]]*[0-9]* - \([^ ]*Corpus[^ ]*\) (Skipped)$/\1/p' "$log" | sed 's/^\(Corpus[^.]*\)\..*/\1/'
      cat "$dir"/tools/cli-work/skipped-*.txt 2>/dev/null || true
    } | sort -u)
}

if [ "$which" = all ] || [ "$which" = --normal ]; then
  echo "== normal build =="
  run_build "$root/build" RelWithDebInfo
fi
if [ "$which" = all ] || [ "$which" = --release ]; then
  echo "== Release build =="
  run_build "$root/build-release" Release -DPSD_BUILD_BENCHMARKS=OFF
fi
if [ "$which" = all ] || [ "$which" = --sanitize ]; then
  echo "== AddressSanitizer + UndefinedBehaviorSanitizer build =="
  export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1"
  export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
  run_build "$root/build-sanitize" RelWithDebInfo -DPSD_SANITIZE=ON -DPSD_BUILD_BENCHMARKS=OFF
fi

if [ "$which" = all ] || [ "$which" = --tsan ]; then
  echo "== ThreadSanitizer build: concurrency tests =="
  tsan="$root/build-tsan"
  cmake -S "$root" -B "$tsan" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPSD_WERROR="$werror" \
    -DPSD_CORPUS_DIR="$corpus" -DPSD_TSAN=ON -DPSD_BUILD_BENCHMARKS=OFF >/dev/null
  cmake --build "$tsan" -j "$jobs" --target psd_concurrency_tests
  TSAN_OPTIONS="halt_on_error=1" "$tsan/tests/psd_concurrency_tests"
fi

if [ -f "$corpus/manifest.tsv" ]; then
  echo "Real-file suites: all ran (corpus at $corpus)."
else
  names="$(printf '%s\n' "${skipped[@]}" | sort -u | paste -sd, - | sed 's/,/, /g')"
  echo "Real-file suites skipped (${names:-none}): no corpus at $corpus; set PSD_CORPUS_DIR to a copy."
fi
