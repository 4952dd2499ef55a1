#!/usr/bin/env bash
# Long reliability runs against build/kestle, beyond what the test suite does
# (see README, Benchmarks): idle TLS connections and their memory, a thousand
# unfinished 1 MiB request heads, requests for made-up host names, and
# routes-file rewrites (in place, by rename, some broken) under load. Prints
# resident memory before, during and after each, and whether kestle kept
# answering. Loopback only.
#
# Usage: bench/soak.sh [idle connections (10000)] [made-up hosts (100000)] [rewrites (1000)]
set -euo pipefail
cd "$(dirname "$0")/.."
conns=${1:-10000}
hosts=${2:-100000}
rewrites=${3:-1000}
attack="python3 tests/reliability/attack.py"

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/certs" "$work/www"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=soak.test" \
  -addext "subjectAltName=DNS:soak.test,DNS:*.soak.test" \
  -keyout "$work/certs/soak.test-key.pem" -out "$work/certs/soak.test.pem" 2>/dev/null
echo hello >"$work/www/index.html"
up_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
http_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
python3 -m http.server "$up_port" --bind 127.0.0.1 --directory "$work/www" >/dev/null 2>&1 &
pids+=($!)
routes() { printf 'routes:\n  - host: app.soak.test\n    target: http://127.0.0.1:%s\n%b' "$up_port" "${1:-}"; }
routes >"$work/routes.yaml"
ulimit -n "$(ulimit -Hn)"
BASE_DOMAIN=soak.test build/kestle --static-only --listen-port "$port" --http-port "$http_port" \
  --routes-file "$work/routes.yaml" --certs-dir "$work/certs" >"$work/kestle.log" 2>&1 &
kestle=$!
pids+=($kestle)
for _ in $(seq 100); do grep -q "kestle ready" "$work/kestle.log" && break; sleep 0.1; done

rss() { awk '/VmRSS/ {print $2}' "/proc/$kestle/status"; }
answers() {
  curl -s -o /dev/null -w '%{http_code}' --max-time 10 -k --resolve "app.soak.test:$port:127.0.0.1" \
    "https://app.soak.test:$port/"
}
# Waits (at most 30 s) for memory to come back within 10 MiB of $1; prints the last reading.
settle() {
  local r
  for _ in $(seq 60); do
    r=$(rss)
    [ "$r" -le $(($1 + 10240)) ] && break
    sleep 0.5
  done
  echo "$r"
}
# Runs an attack that prints "holding" and keeps its connections; reports memory.
held() {
  local name=$1 before during after out
  shift
  before=$(rss)
  out="$work/$name.out"
  $attack "$port" app.soak.test "$@" >"$out" 2>&1 &
  local a=$!
  pids+=($a)
  for _ in $(seq 1200); do grep -qs holding "$out" && break; sleep 0.5; done
  during=$(rss)
  kill "$a"
  wait "$a" 2>/dev/null || true
  after=$(settle "$before")
  echo "$name: $(cat "$out"); resident KiB before $before, held $during, 30 s after $after; answers $(answers)"
  if [ "$1" = hold ]; then
    echo "  per idle TLS connection: $(( (during - before) * 1024 / $2 )) bytes"
  fi
}

echo "kestle idle: $(rss) KiB"
held idle hold "$conns"
held heads heads 1000
before=$(rss)
$attack "$port" soak.test hosts "$hosts"
echo "made-up hosts: resident KiB before $before, after $(rss); answers $(answers)"

# Rewrites under load: every tenth breaks the file, every other one renames a new file into place.
load_out="$work/load.out"
(for _ in $(seq 200000); do answers; echo; done >"$load_out") &
load=$!
pids+=($load)
for i in $(seq "$rewrites"); do
  if [ $((i % 10)) -eq 0 ]; then
    echo "routes: [" >"$work/routes.yaml"
  elif [ $((i % 2)) -eq 0 ]; then
    routes "  - host: r$i.soak.test\n    target: 3000\n" >"$work/routes.new" && mv "$work/routes.new" "$work/routes.yaml"
  else
    routes >"$work/routes.yaml"
  fi
done
routes >"$work/routes.yaml"
sleep 1
kill "$load" 2>/dev/null || true
wait "$load" 2>/dev/null || true
echo "rewrites: $rewrites under load; answers during: $(sort "$load_out" | uniq -c | tr '\n' ' '); now $(answers)"
# Why any request failed, as kestle logged it (a routes file read while a
# rewrite in place was half done shows up here).
grep -ao 'Proxy error: .*' "$work/kestle.log" | sort | uniq -c | sed 's/^/  /' || true
echo "kestle still running: $(kill -0 "$kestle" && echo yes)"
