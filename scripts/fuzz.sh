#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer with AddressSanitizer and
# UndefinedBehaviorSanitizer) in build-fuzz/ and runs each for a fixed time,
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
cmake --build "$build" --target fuzz_parse_sni

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# New inputs go to a scratch folder; the committed corpus is only read.
"$build/fuzz/fuzz_parse_sni" -max_total_time="$seconds" -print_final_stats=1 \
  -artifact_prefix="$build/crash-parse_sni-" "$work" fuzz/corpus/parse_sni
