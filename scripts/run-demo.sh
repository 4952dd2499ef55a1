#!/usr/bin/env bash
# Starts kestle for a first look: creates ./routes.yaml from the example and a
# wildcard certificate for the base domain in ./certs when they are missing.
set -euo pipefail
binary=${1:-build/kestle}
shift || true
cd "$(dirname "$0")/.."

base_domain=${BASE_DOMAIN:-localtest.me}
certs_dir=${CERTS_DIR:-./certs}

if [ ! -f routes.yaml ]; then
  cp examples/routes.yaml routes.yaml
  echo "run: created ./routes.yaml from examples/routes.yaml" >&2
fi

scripts/certs.sh

# The demo upstream behind hello.<base domain> (see examples/routes.yaml): a
# static page on 127.0.0.1:8000, unless something already answers there.
demo_pid=
if ! (exec 3<>/dev/tcp/127.0.0.1/8000) 2>/dev/null; then
  python3 -m http.server 8000 --bind 127.0.0.1 --directory examples/demo >/dev/null 2>&1 &
  demo_pid=$!
  echo "run: demo upstream on http://127.0.0.1:8000 (examples/demo)" >&2
fi
trap '[ -n "$demo_pid" ] && kill "$demo_pid" 2>/dev/null' EXIT

# Without a reachable Docker Engine, run with the routes file alone.
docker_socket=${DOCKER_HOST:-unix:///var/run/docker.sock}
extra=()
if [[ $docker_socket == unix://* ]] && [ ! -S "${docker_socket#unix://}" ]; then
  extra=(--static-only)
  echo "run: no Docker Engine at $docker_socket, starting in static-only mode" >&2
fi

cacert=
[ -f "$certs_dir/ca/ca.pem" ] && cacert="--cacert $certs_dir/ca/ca.pem "
echo "run: try  curl ${cacert}https://hello.$base_domain:${LISTEN_PORT:-9443}/" >&2
"$binary" "${extra[@]}" "$@"
