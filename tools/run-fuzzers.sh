#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in a build directory of their own
# and runs each for SECONDS (10 by default). New inputs go to that build
# directory, never into the seed corpus in the tree; a finding is kept as
# crashes/<target>-crash-... there, and the exit status is 1.
#   tools/run-fuzzers.sh [SECONDS]
# FUZZ_BUILD_DIR builds elsewhere; FUZZ_FLAGS adds libFuzzer flags, such as
# "-fork=1 -ignore_crashes=1" to go on past a finding.
set -euo pipefail
seconds="${1:-10}"
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${FUZZ_BUILD_DIR:-$root/build-fuzz}"
jobs="$(nproc 2>/dev/null || echo 2)"

CXX="${CXX:-clang++}" cmake -S "$root" -B "$build" -DTORVEL_FUZZ=ON -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" --target fuzzers -j"$jobs"

status=0
summary=()
for seeds in "$root"/tests/fuzz/corpus/*/; do
  target="$(basename "$seeds")"
  corpus="$build/corpus/$target"
  mkdir -p "$corpus" "$build/crashes"
  log="$build/fuzz_$target.log"
  echo "== fuzz_$target for $seconds s"
  # shellcheck disable=SC2086
  if "$build/tests/fuzz/fuzz_$target" -max_total_time="$seconds" -print_final_stats=1 ${FUZZ_FLAGS:-} \
      -artifact_prefix="$build/crashes/$target-" "$corpus" "$seeds" >"$log" 2>&1; then
    result="ok"
  else
    result="FAILED (see $log)"
    status=1
    tail -n 40 "$log"
  fi
  runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)"
  summary+=("fuzz_$target: ${runs:-?} runs, $result")
done
printf '%s\n' "${summary[@]}"
exit "$status"
