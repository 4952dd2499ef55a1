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

if [ ! -f "$certs_dir/$base_domain.pem" ]; then
  mkdir -p "$certs_dir"
  if command -v mkcert >/dev/null 2>&1; then
    mkcert -cert-file "$certs_dir/$base_domain.pem" -key-file "$certs_dir/$base_domain-key.pem" \
      "*.$base_domain" "$base_domain"
  else
    # A local CA of its own, so that a browser or curl can be told to trust it.
    if [ ! -f "$certs_dir/ca/ca.pem" ]; then
      mkdir -p "$certs_dir/ca"
      openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 825 \
        -subj "/CN=kestle development CA" -keyout "$certs_dir/ca/ca-key.pem" -out "$certs_dir/ca/ca.pem" 2>/dev/null
    fi
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=*.$base_domain" \
      -keyout "$certs_dir/$base_domain-key.pem" -out "$certs_dir/$base_domain.csr" 2>/dev/null
    printf 'subjectAltName=DNS:*.%s,DNS:%s\n' "$base_domain" "$base_domain" > "$certs_dir/$base_domain.ext"
    openssl x509 -req -in "$certs_dir/$base_domain.csr" -CA "$certs_dir/ca/ca.pem" -CAkey "$certs_dir/ca/ca-key.pem" \
      -CAcreateserial -days 825 -extfile "$certs_dir/$base_domain.ext" -out "$certs_dir/$base_domain.pem" 2>/dev/null
    rm -f "$certs_dir/$base_domain.csr" "$certs_dir/$base_domain.ext" "$certs_dir/ca/ca.srl"
    echo "run: made $certs_dir/$base_domain.pem, signed by $certs_dir/ca/ca.pem (curl --cacert $certs_dir/ca/ca.pem)" >&2
  fi
fi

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
