#!/usr/bin/env bash
# A private Docker Engine for the tests, kept apart from any engine the user runs:
# its own socket, data root, exec root and pid file, all under one state folder.
#
#   test-dockerd.sh start DIR   start the engine unless it already answers, then make
#                               sure the test images exist; prints "started" or "running"
#   test-dockerd.sh stop DIR    stop the engine started from DIR (the data root is kept)
#   test-dockerd.sh env DIR     print DOCKER_HOST for the engine of DIR
#
# Besides the unix socket DIR/docker.sock the engine listens with TLS on
# tcp://localhost:<DIR/tcp-port>; DIR/tls holds ca.pem, cert.pem and key.pem for a
# client (the layout that DOCKER_CERT_PATH expects).
#
# Environment: KESTLE_DOCKERD_POOL, the address pool for the engine's networks
# (default 10.213.0.0/16 split into /24s), so that two private engines can run side by side.
set -euo pipefail

cmd=${1:-}
dir=${2:-}
if [ -z "$cmd" ] || [ -z "$dir" ]; then
  echo "usage: $0 start|stop|env DIR" >&2
  exit 2
fi
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
sock="$dir/docker.sock"
pidfile="$dir/dockerd.pid"
image=kestle-test-busybox:latest
traefik_image=kestle-test-traefik:latest

# The CLI that comes with the engine matches its API version best.
docker_cli=docker
if [ -x /usr/bin/docker ]; then docker_cli=/usr/bin/docker; fi
dk() { "$docker_cli" -H "unix://$sock" "$@"; }

answers() { dk version --format '{{.Server.Version}}' >/dev/null 2>&1; }

make_tls() {
  local tls="$dir/tls"
  [ -f "$tls/key.pem" ] && [ -f "$tls/server-key.pem" ] && return 0
  mkdir -p "$tls"
  (
    cd "$tls"
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 3650 \
      -subj '/CN=kestle test engine CA' -keyout ca-key.pem -out ca.pem 2>/dev/null
    printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n' >server.ext
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj '/CN=localhost' \
      -keyout server-key.pem -out server.csr 2>/dev/null
    openssl x509 -req -in server.csr -CA ca.pem -CAkey ca-key.pem -CAcreateserial -days 3650 \
      -extfile server.ext -out server-cert.pem 2>/dev/null
    printf 'extendedKeyUsage=clientAuth\n' >client.ext
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj '/CN=kestle test client' \
      -keyout key.pem -out client.csr 2>/dev/null
    openssl x509 -req -in client.csr -CA ca.pem -CAkey ca-key.pem -CAcreateserial -days 3650 \
      -extfile client.ext -out cert.pem 2>/dev/null
    rm -f server.csr client.csr server.ext client.ext ca.srl
  )
}

free_port() {
  local port
  for _ in $(seq 1 100); do
    port=$((20000 + RANDOM % 30000))
    if ! ss -Hltn "sport = :$port" | grep -q .; then
      echo "$port"
      return 0
    fi
  done
  echo "test-dockerd: no free port found" >&2
  return 1
}

# The test images: a static busybox (httpd, nc, sh) with a page to serve, once
# under a neutral name and once under a name that marks it as a Traefik image.
ensure_images() {
  if ! dk image inspect "$image" >/dev/null 2>&1; then
    local root
    root=$(mktemp -d)
    mkdir -p "$root/bin" "$root/www" "$root/tmp"
    cp /bin/busybox "$root/bin/busybox"
    ln -s busybox "$root/bin/sh"
    echo "kestle test upstream" >"$root/www/index.html"
    tar -C "$root" -c . | dk import \
      --change 'CMD ["/bin/busybox", "httpd", "-f", "-p", "80", "-h", "/www"]' - "$image" >/dev/null
    rm -rf "$root"
  fi
  if ! dk image inspect "$traefik_image" >/dev/null 2>&1; then
    dk tag "$image" "$traefik_image"
  fi
}

start() {
  if answers; then
    ensure_images
    echo running
    return 0
  fi
  command -v dockerd >/dev/null || { echo "test-dockerd: dockerd is not installed (Debian package docker.io)" >&2; exit 1; }
  [ -x /bin/busybox ] || { echo "test-dockerd: /bin/busybox is missing (Debian package busybox-static)" >&2; exit 1; }
  [ "$(id -u)" -eq 0 ] || { echo "test-dockerd: starting dockerd needs root" >&2; exit 1; }
  # A stale engine of this folder that no longer answers is ended first.
  if [ -f "$pidfile" ]; then stop; fi
  make_tls
  local port pid attempt
  rm -f "$sock"
  mkdir -p "$dir/data" "$dir/exec"
  # The TCP port is picked free but can be taken by someone else before the
  # engine binds it: an engine that ends at once is started again on another.
  for attempt in 1 2 3 4 5; do
    port=$(free_port)
    echo "$port" >"$dir/tcp-port"
    # setsid and the redirections detach the engine from the caller's terminal and
    # pipes, so that a test runner waiting for this script's output does not wait for it.
    setsid dockerd \
      --data-root "$dir/data" --exec-root "$dir/exec" --pidfile "$pidfile" \
      -H "unix://$sock" -H "tcp://127.0.0.1:$port" \
      --tlsverify --tlscacert "$dir/tls/ca.pem" --tlscert "$dir/tls/server-cert.pem" \
      --tlskey "$dir/tls/server-key.pem" \
      --storage-driver vfs --iptables=false --ip6tables=false --bridge=none --shutdown-timeout 2 \
      --default-address-pool "${KESTLE_DOCKERD_POOL:-base=10.213.0.0/16,size=24}" \
      </dev/null >"$dir/dockerd.log" 2>&1 &
    pid=$!
    for _ in $(seq 1 600); do
      if answers; then
        ensure_images
        echo started
        return 0
      fi
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -0 "$pid" 2>/dev/null && break
    grep -q "address already in use" "$dir/dockerd.log" || break
    echo "test-dockerd: port $port was taken (attempt $attempt), trying another" >&2
  done
  echo "test-dockerd: the engine did not answer; its log:" >&2
  tail -n 30 "$dir/dockerd.log" >&2 || true
  exit 1
}

stop() {
  [ -f "$pidfile" ] || return 0
  local pid
  pid=$(cat "$pidfile")
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 1 300); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    if kill -0 "$pid" 2>/dev/null; then
      echo "test-dockerd: engine $pid did not stop within 30s, killing it" >&2
      kill -KILL "$pid" 2>/dev/null || true
    fi
  fi
  rm -f "$pidfile" "$sock"
}

case "$cmd" in
  start) start ;;
  stop) stop ;;
  env) echo "DOCKER_HOST=unix://$sock" ;;
  *)
    echo "usage: $0 start|stop|env DIR" >&2
    exit 2
    ;;
esac
