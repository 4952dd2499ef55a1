#!/usr/bin/env bash
# Builds the fuzz targets and runs them for a fixed time in total, shared
# between the targets, each starting from its corpus under fuzz/corpus/. Two
# engines (fuzz/CMakeLists.txt says which target uses which):
# - libFuzzer targets, built with clang in build-fuzz/;
# - AFL++ targets, built with afl-g++ in build-fuzz-afl/.
# Both use AddressSanitizer and UndefinedBehaviorSanitizer. An input that
# crashes a target is left in build-fuzz/ as crash-<target>-* and fails the
# run: add it to the target's corpus, so that the unit tests replay it, and
# fix the parser.
set -euo pipefail
seconds=${1:-60}
cd "$(dirname "$0")/.."
libfuzzer_targets=(parse_sni h1_request h1_response labels)
afl_targets=(routes_file)

configure() {  # build folder, C++ compiler
  if [ ! -f "$1/build.ninja" ]; then
    cmake -S . -B "$1" -G Ninja -DCMAKE_CXX_COMPILER="$2" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DKESTLE_FUZZ=ON -DKESTLE_BUILD_TESTS=OFF -DKESTLE_BUILD_BENCH=OFF >/dev/null
  fi
}
configure build-fuzz clang++
configure build-fuzz-afl afl-g++
cmake --build build-fuzz --target "${libfuzzer_targets[@]/#/fuzz_}"
# AFL_QUIET: the wrapper's banner on every unit says nothing.
AFL_QUIET=1 cmake --build build-fuzz-afl --target "${afl_targets[@]/#/fuzz_}"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
count=$(( ${#libfuzzer_targets[@]} + ${#afl_targets[@]} ))
share=$(( (seconds + count - 1) / count ))

# New inputs go to a scratch folder of each target; the committed corpus is only read.
for target in "${libfuzzer_targets[@]}"; do
  mkdir -p "$work/$target"
  build-fuzz/fuzz/fuzz_$target -max_total_time="$share" -print_final_stats=1 \
    -artifact_prefix="build-fuzz/crash-$target-" "$work/$target" "fuzz/corpus/$target"
done

# AFL++ on a machine it was not tuned for: no CPU binding or frequency check
# (the cores are shared), no core-dump handler check (containers cannot set
# it), no screen. A generous time limit per input, so that a loaded machine
# does not pass for a hang.
export AFL_SKIP_CPUFREQ=1 AFL_NO_AFFINITY=1 AFL_I_DONT_CARE_ABOUT_MISSING_CRASHES=1 AFL_NO_UI=1
for target in "${afl_targets[@]}"; do
  afl-fuzz -V "$share" -m none -t 2000 -i "fuzz/corpus/$target" -o "$work/afl-$target" \
    -- "build-fuzz-afl/fuzz/fuzz_$target" @@ >"$work/afl-$target.log" 2>&1 || {
    cat "$work/afl-$target.log" >&2
    exit 1
  }
  grep -E "^(execs_done|execs_per_sec|corpus_count|saved_crashes|saved_hangs) " \
    "$work/afl-$target/default/fuzzer_stats" | sed "s/^/$target: /"
  crashes=("$work/afl-$target"/default/crashes/id:*)
  if [ -e "${crashes[0]}" ]; then
    mkdir -p build-fuzz
    for crash in "${crashes[@]}"; do cp "$crash" "build-fuzz/crash-$target-$(basename "$crash" | cut -d, -f1 | tr : -)"; done
    echo "fuzz: $target crashed on ${#crashes[@]} input(s), kept in build-fuzz/crash-$target-*" >&2
    exit 1
  fi
done
