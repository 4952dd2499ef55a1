#!/usr/bin/env bash
# Rebuilds the dashboard and fails when the result differs from the committed ui/dist.
set -euo pipefail
cd "$(dirname "$0")/.."
make ui >/dev/null
if [ -n "$(git status --porcelain --untracked-files=all -- ui/dist)" ]; then
  echo "check-ui-dist: ui/dist differs from a fresh build of ui/: run 'make ui' and commit ui/dist" >&2
  git status --short --untracked-files=all -- ui/dist >&2
  exit 1
fi
echo "check-ui-dist: ui/dist matches its sources"
