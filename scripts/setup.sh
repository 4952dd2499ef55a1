#!/usr/bin/env bash
# Installs everything the build and the tests need, from Debian's packages.
# Idempotent: when all packages are present it only checks and returns.
set -euo pipefail

PACKAGES=(
  # build
  g++ cmake ninja-build ccache make git pkg-config clang-format mold
  libboost1.81-dev libboost-url1.81-dev libnghttp2-dev libssl-dev libre2-dev
  libyaml-cpp-dev libfmt-dev nlohmann-json3-dev libgtest-dev libgmock-dev libbenchmark-dev
  # real peers used by the tests
  curl openssl nghttp2-client nghttp2-server python3-h2 python3-hyperframe
  busybox-static docker.io redis-server redis-tools iproute2 procps
)

missing=()
while read -r status pkg; do
  [ "$status" = "installed" ] || missing+=("$pkg")
done < <(dpkg-query -W -f='${db:Status-Status} ${Package}\n' "${PACKAGES[@]}" 2>/dev/null || true)
# dpkg-query prints nothing for packages it has never heard of: compare the counts too.
known=$(dpkg-query -W -f='${Package}\n' "${PACKAGES[@]}" 2>/dev/null | wc -l || true)
if [ "${#missing[@]}" -eq 0 ] && [ "$known" -eq "${#PACKAGES[@]}" ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
echo "setup: installing missing packages" >&2
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq "${PACKAGES[@]}" >/dev/null
