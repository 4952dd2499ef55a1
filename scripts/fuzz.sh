#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer with AddressSanitizer and
# UndefinedBehaviorSanitizer) in build-fuzz/ and runs them for a fixed time in total,
# starting from its corpus under fuzz/corpus/. An input that crashes a target
# is left in build-fuzz/ and fails the run: add it to the target's corpus, so
# that the unit tests replay it, and fix the parser.
set -euo pipefail
seconds=${1:-60}
cd "$(dirname "$0")/.."
build=build-fuzz
if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DKESTLE_FUZZ=ON -DKESTLE_BUILD_TESTS=OFF -DKESTLE_BUILD_BENCH=OFF >/dev/null
fi
targets=(parse_sni h1_request)
cmake --build "$build" --target "${targets[@]/#/fuzz_}"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The time is shared between the targets. New inputs go to a scratch folder
# of each; the committed corpus is only read.
share=$(( (seconds + ${#targets[@]} - 1) / ${#targets[@]} ))
for target in "${targets[@]}"; do
  mkdir -p "$work/$target"
  "$build/fuzz/fuzz_$target" -max_total_time="$share" -print_final_stats=1 \
    -artifact_prefix="$build/crash-$target-" "$work/$target" "fuzz/corpus/$target"
done
