#!/usr/bin/env bash
# Installs everything the build and the tests need: Debian's packages, and
# the npm packages of the browser tests (with the machine's Node.js).
# Idempotent: when everything is present it only checks and returns.
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(
  # build (clang with its runtime builds the fuzz targets)
  g++ cmake ninja-build ccache make git pkg-config clang-format clang libclang-rt-14-dev
  libboost1.81-dev libboost-url1.81-dev libnghttp2-dev libssl-dev libre2-dev
  libyaml-cpp-dev libfmt-dev nlohmann-json3-dev libgtest-dev libgmock-dev libbenchmark-dev
  # real peers used by the tests
  curl openssl nghttp2-client nghttp2-server python3-h2 python3-hyperframe
  busybox-static docker.io redis-server redis-tools iproute2 procps util-linux mount
  postgresql postgresql-client
  # the browser of the browser tests
  chromium
)

missing=()
while read -r status pkg; do
  [ "$status" = "installed" ] || missing+=("$pkg")
done < <(dpkg-query -W -f='${db:Status-Status} ${Package}\n' "${PACKAGES[@]}" 2>/dev/null || true)
# dpkg-query prints nothing for packages it has never heard of: compare the counts too.
known=$(dpkg-query -W -f='${Package}\n' "${PACKAGES[@]}" 2>/dev/null | wc -l || true)
if [ "${#missing[@]}" -ne 0 ] || [ "$known" -ne "${#PACKAGES[@]}" ]; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  echo "setup: installing missing packages" >&2
  # PostgreSQL's package would create and start a database cluster of its own;
  # the tests start private servers instead.
  if [ ! -e /etc/postgresql-common/createcluster.d/kestle.conf ]; then
    $SUDO mkdir -p /etc/postgresql-common/createcluster.d
    echo "create_main_cluster = false" | $SUDO tee /etc/postgresql-common/createcluster.d/kestle.conf >/dev/null
  fi
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq "${PACKAGES[@]}" >/dev/null
fi

# Browser tests: playwright-core drives Debian's Chromium (it never downloads
# a browser). Node.js must be the machine's 20.19 or later, not Debian's 18.
browser=tests/browser
# The lock file installed last is kept beside the packages: a changed lock reinstalls.
stamp="$browser/node_modules/.kestle-installed-lock"
if ! cmp -s "$browser/package-lock.json" "$stamp"; then
  if ! command -v node >/dev/null || ! node -e '
      const [a, b] = process.versions.node.split(".").map(Number);
      process.exit(a > 20 || (a === 20 && b >= 19) ? 0 : 1);'; then
    echo "setup: the browser tests need Node.js 20.19 or later as 'node' (found: $(node --version 2>/dev/null || echo none))" >&2
    exit 1
  fi
  echo "setup: installing the browser tests' npm packages" >&2
  npm ci --prefix "$browser" --no-audit --no-fund --loglevel=error >/dev/null
  cp "$browser/package-lock.json" "$stamp"
fi
