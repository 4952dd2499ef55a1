#!/usr/bin/env bash
# Raw TCP side by side: kestle's TLS-terminating TCP router and its SNI
# passthrough router against HAProxy doing the same, in front of redis-server,
# loaded with redis-benchmark over TLS. Each proxy has one thread pinned to
# CPU 0; the load generator and redis run on CPU 1. Rounds alternate between
# the proxies so that machine noise falls on both alike.
#
#   bench/tcp.sh                      # as root after `make build`
#   ROUNDS=5 REQUESTS=200000 bench/tcp.sh
#
# Scenarios:
#   terminate  TLS ended by the proxy, plain TCP to redis; 50 keep-alive
#              connections, PING/SET/GET
#   connect    the same with a new connection (and TLS handshake) per request
#   pass       TLS passed through by server name to redis' own TLS port
# Reported per proxy: requests/s (median of the rounds) and the proxy's CPU
# time per request (user + system, from /proc), and kestle's ratio to HAProxy.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
ROUNDS=${ROUNDS:-3}
REQUESTS=${REQUESTS:-100000}
CONNECT_REQUESTS=${CONNECT_REQUESTS:-5000}
KESTLE_BIN=${KESTLE_BIN:-$root/build/kestle}

[[ -x $KESTLE_BIN ]] || { echo "tcp.sh: build kestle first (make build)" >&2; exit 1; }
[[ ${SKIP_SETUP:-0} == 1 ]] || "$here/setup.sh"
for cmd in redis-server redis-benchmark haproxy openssl taskset; do
  command -v "$cmd" >/dev/null || { echo "tcp.sh: $cmd is missing" >&2; exit 1; }
done

work=$here/work/tcp
out=${OUT:-$here/results/tcp-$(date +%Y%m%d-%H%M%S)}
rm -rf "$work"
mkdir -p "$work/certs" "$out"
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; }
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() {
  for _ in $(seq 200); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.05
  done
  echo "tcp.sh: nothing listens on $1" >&2
  exit 1
}
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

# Certificates: a CA and one pair for *.bench.test, used by every server.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj '/CN=bench CA' \
  -keyout "$work/ca-key.pem" -out "$work/ca.pem" 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj '/CN=bench.test' \
  -keyout "$work/certs/bench.test-key.pem" -out "$work/bench.csr" 2>/dev/null
printf 'subjectAltName=DNS:bench.test,DNS:*.bench.test\n' >"$work/ext"
openssl x509 -req -in "$work/bench.csr" -CA "$work/ca.pem" -CAkey "$work/ca-key.pem" -CAcreateserial -days 2 \
  -extfile "$work/ext" -out "$work/certs/bench.test.pem" 2>/dev/null
cat "$work/certs/bench.test.pem" "$work/certs/bench.test-key.pem" >"$work/combined.pem"

# redis: one plain port (behind the terminating proxies), one TLS port (behind passthrough).
redis_plain=$(free_port)
redis_tls=$(free_port)
taskset -c 1 redis-server --port "$redis_plain" --tls-port "$redis_tls" --bind 127.0.0.1 --save '' \
  --appendonly no --tls-cert-file "$work/certs/bench.test.pem" --tls-key-file "$work/certs/bench.test-key.pem" \
  --tls-ca-cert-file "$work/ca.pem" --tls-auth-clients no >"$work/redis.log" 2>&1 &
pids+=($!)

# kestle: the TCP router on k_tcp, the SNI router on k_sni.
k_tcp=$(free_port)
k_sni=$(free_port)
cat >"$work/routes.yaml" <<EOF
tcp:
  - host: redis.bench.test
    target: 127.0.0.1:$redis_plain
    listen: $k_tcp
passthrough:
  - domain: pass.bench.test
    target: 127.0.0.1:$redis_tls
EOF
BASE_DOMAIN=bench.test DOCKER_HOST=unix://$work/no-docker.sock taskset -c 0 "$KESTLE_BIN" \
  --listen-port "$k_sni" --http-port "$(free_port)" --certs-dir "$work/certs" \
  --routes-file "$work/routes.yaml" >"$work/kestle.log" 2>&1 &
kestle_pid=$!
pids+=($kestle_pid)

# HAProxy: the same two front ends, one thread.
h_tcp=$(free_port)
h_sni=$(free_port)
cat >"$work/haproxy.cfg" <<EOF
global
  nbthread 1
  maxconn 1000
defaults
  mode tcp
  timeout connect 5s
  timeout client 1h
  timeout server 1h
frontend terminate
  bind 127.0.0.1:$h_tcp ssl crt $work/combined.pem
  default_backend redis_plain
frontend pass
  bind 127.0.0.1:$h_sni
  tcp-request inspect-delay 5s
  tcp-request content accept if { req_ssl_hello_type 1 }
  use_backend redis_tls if { req_ssl_sni -m end pass.bench.test }
backend redis_plain
  server r 127.0.0.1:$redis_plain
backend redis_tls
  server r 127.0.0.1:$redis_tls
EOF
taskset -c 0 haproxy -f "$work/haproxy.cfg" -db >"$work/haproxy.log" 2>&1 &
haproxy_pid=$!
pids+=($haproxy_pid)

for p in "$redis_plain" "$redis_tls" "$k_tcp" "$k_sni" "$h_tcp" "$h_sni"; do wait_port "$p"; done

# One measured run: prints "requests/s µs-per-request".
measure() { # scenario proxy-pid port sni
  local scenario=$1 pid=$2 port=$3 sni=$4 n=$REQUESTS extra=()
  [[ $scenario == connect ]] && { n=$CONNECT_REQUESTS; extra=(-k 0 -c 10); }
  local before after rps
  before=$(cpu_ticks "$pid")
  rps=$(taskset -c 1 redis-benchmark --tls --sni "$sni" --cacert "$work/ca.pem" -h 127.0.0.1 -p "$port" \
    -n "$n" -c 50 "${extra[@]}" -t ping,set,get --csv 2>/dev/null |
    awk -F'","' 'NR > 1 { gsub(/"/, "", $2); sum += $2; k++ } END { printf "%.0f", sum / k }')
  after=$(cpu_ticks "$pid")
  local ticks_per_s
  ticks_per_s=$(getconf CLK_TCK)
  # Three tests of n requests each.
  echo "$rps $(awk -v t=$((after - before)) -v hz="$ticks_per_s" -v n="$n" 'BEGIN { printf "%.1f", t / hz * 1e6 / (3 * n) }')"
}

printf 'scenario\tproxy\tround\trps\tus_per_req\n' >"$out/raw.tsv"
for round in $(seq "$ROUNDS"); do
  for scenario in terminate connect pass; do
    for proxy in kestle haproxy; do
      if [[ $proxy == kestle ]]; then pid=$kestle_pid; else pid=$haproxy_pid; fi
      if [[ $scenario == pass ]]; then
        port=$([[ $proxy == kestle ]] && echo "$k_sni" || echo "$h_sni")
        sni=x.pass.bench.test
      else
        port=$([[ $proxy == kestle ]] && echo "$k_tcp" || echo "$h_tcp")
        sni=redis.bench.test
      fi
      read -r rps us < <(measure "$scenario" "$pid" "$port" "$sni")
      printf '%s\t%s\t%s\t%s\t%s\n' "$scenario" "$proxy" "$round" "$rps" "$us" | tee -a "$out/raw.tsv"
    done
  done
done

python3 - "$out/raw.tsv" >"$out/summary.md" <<'EOF'
import csv, statistics, sys
rows = list(csv.DictReader(open(sys.argv[1]), delimiter="\t"))
med = {}
for s in ("terminate", "connect", "pass"):
    for p in ("kestle", "haproxy"):
        sel = [r for r in rows if r["scenario"] == s and r["proxy"] == p]
        med[s, p] = (statistics.median(float(r["rps"]) for r in sel), statistics.median(float(r["us_per_req"]) for r in sel))
print("| scenario | kestle req/s | kestle CPU µs/req | HAProxy req/s | HAProxy CPU µs/req | kestle ÷ HAProxy: req/s · CPU |")
print("|---|---|---|---|---|---|")
for s in ("terminate", "connect", "pass"):
    k, h = med[s, "kestle"], med[s, "haproxy"]
    print(f"| {s} | {k[0]:.0f} | {k[1]:.1f} | {h[0]:.0f} | {h[1]:.1f} | {k[0] / h[0]:.2f} · {k[1] / h[1]:.2f} |")
EOF
cat "$out/summary.md"
