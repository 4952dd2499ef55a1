#!/usr/bin/env bash
# Runs every test of a build folder with CTest and fails when none ran.
set -euo pipefail
build_dir=${1:-build}
cd "$build_dir"
out=$(mktemp)
trap 'rm -f "$out"' EXIT
set +e
ctest --output-on-failure -j "${CTEST_JOBS:-2}" --timeout 600 2>&1 | tee "$out"
rc=${PIPESTATUS[0]}
set -e
if grep -q "No tests were found" "$out"; then
  echo "test: no test ran" >&2
  exit 1
fi
exit "$rc"
