#!/usr/bin/env bash
# Installs everything the build and the tests need: Debian's packages, and the
# npm packages of the dashboard and of the browser tests (with the machine's
# Node.js, which must be 20.19 or newer). Idempotent: when everything is present
# it only checks and returns.
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(
  # build (clang with its runtime builds the libFuzzer targets, AFL++ the
  # others; mold links faster; lld links the program with its code in the
  # order it runs)
  g++ cmake ninja-build ccache make git pkg-config clang-format clang libclang-rt-14-dev afl++ mold lld
  libboost1.81-dev libboost-url1.81-dev libnghttp2-dev libssl-dev libre2-dev libjemalloc-dev
  libyaml-cpp-dev libfmt-dev nlohmann-json3-dev libgtest-dev libgmock-dev libbenchmark-dev
  # real peers used by the tests
  curl openssl nghttp2-client nghttp2-server python3-h2 python3-hyperframe
  busybox-static docker.io redis-server redis-tools iproute2 procps util-linux mount
  postgresql postgresql-client testssl.sh nginx-light
  # the deployment: Compose (v1 reads the same compose.yaml), the base image
  # made without a registry, certificates and the trusted roots mkcert adds
  # its CA to, the host-native port redirection
  docker-compose debootstrap mkcert ca-certificates iptables
  # the browser for the dashboard's end-to-end tests (never a downloaded one)
  chromium
)

# Node.js builds the dashboard (make ui) and runs its tests. Debian 12's own
# nodejs package is 18, too old for Vite 8: it must come from elsewhere.
check_node() {
  local need=20.19.0 have
  if ! have=$(node --version 2>/dev/null); then
    echo "setup: Node.js >= $need is needed for the dashboard and its tests, and none was found." >&2
    echo "setup: install Node.js 20.19 or newer (Debian 12's nodejs package, 18, is too old)." >&2
    exit 1
  fi
  have=${have#v}
  if [ "$(printf '%s\n%s\n' "$need" "$have" | sort -V | head -1)" != "$need" ]; then
    echo "setup: Node.js $have is too old: the dashboard needs >= $need (Debian 12's nodejs package, 18, is too old)." >&2
    exit 1
  fi
}

# npm ci in each folder whose package-lock.json changed since its last install.
install_npm() {
  local dir stamp sum
  for dir in ui tests/browser; do
    [ -f "$dir/package-lock.json" ] || continue
    stamp="$dir/node_modules/.kestle-lock.sha256"
    sum=$(sha256sum "$dir/package-lock.json" | cut -d' ' -f1)
    if [ "$(cat "$stamp" 2>/dev/null)" != "$sum" ]; then
      echo "setup: npm ci in $dir" >&2
      (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
      echo "$sum" >"$stamp"
    fi
  done
}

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
  # nginx would start as a system service on port 80; the tests start private
  # servers. Service starts are refused during the install when the machine
  # has no policy of its own.
  placed_policy=0
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' | $SUDO tee /usr/sbin/policy-rc.d >/dev/null
    $SUDO chmod 755 /usr/sbin/policy-rc.d
    placed_policy=1
  fi
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq "${PACKAGES[@]}" >/dev/null
  if [ "$placed_policy" = 1 ]; then $SUDO rm -f /usr/sbin/policy-rc.d; fi
fi

check_node
install_npm
