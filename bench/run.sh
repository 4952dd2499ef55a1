#!/usr/bin/env bash
# Side-by-side benchmark of HTTPS reverse proxies on one machine.
#
# Starts one upstream (nginx answering "ok\n" and a 64 KiB file over plain
# HTTP/1.1 keep-alive, plus an h2c port), then measures every proxy in
# $PROXIES in front of it, scenario by scenario, interleaving the proxies
# within each round (the order rotates from round to round). Each measured run
# starts the proxy afresh, so its CPU seconds and peak RSS belong to that run.
#
# Usage:  bench/run.sh                  (all defaults, about an hour on 2 cores), as root
#         DURATION=5 ROUNDS=1 WORKERS_LIST=1 bench/run.sh  (quick look)
# Results: $OUT/raw.tsv, $OUT/mem.tsv, $OUT/summary.md, $OUT/logs/.
# Settings are environment variables (see "settings" below and README.md).
#
# Needs: nginx, caddy, haproxy, wrk, h2load (nghttp2-client), ab
# (apache2-utils), openssl, curl, python3, util-linux (taskset, unshare) and
# procps (pgrep); setup.sh installs whatever of these is missing. Run as root
# unless the routed name already resolves to 127.0.0.1 and everything is
# installed (see "name resolution" below).
set -euo pipefail

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

# Peers and load generators: installed on first use (a no-op once present).
if [[ -z ${PERFBENCH_IN_NS:-} && ${SKIP_SETUP:-0} != 1 ]]; then
  "$HERE/setup.sh"
fi

# ---------------------------------------------------------------- settings --
DURATION=${DURATION:-10}            # seconds per measured run
WARMUP=${WARMUP:-1}                 # seconds of the same load before each run (not measured)
ROUNDS=${ROUNDS:-3}                 # rounds; proxies interleave within a round
CONNS=${CONNS:-64}                  # HTTP/1.1 connections (wrk)
H2_CLIENTS=${H2_CLIENTS:-32}        # HTTP/2 connections (h2load -c)
H2_STREAMS=${H2_STREAMS:-10}        # concurrent streams per HTTP/2 connection (h2load -m)
IDLE_CONNS=${IDLE_CONNS:-1000}      # idle TLS connections held in scenario "mem"
WORKERS_LIST=${WORKERS_LIST:-"1 auto"}  # proxy worker processes/threads: 1 and/or auto
PROXIES=${PROXIES:-"direct origin nginx caddy haproxy kestle"}
# The kestle binary under test; by default the repository's own build.
KESTLE_BIN=${KESTLE_BIN:-$(cd "$HERE/.." && pwd)/build/kestle}
SCENARIOS=${SCENARIOS:-"h1 h2 big conn resume lat mem"}
# With WORKERS=1 the proxy is pinned to PROXY_CPU and the load generator and the
# upstream to LOAD_CPU, so that the two cores split load generator / proxy.
# With WORKERS=auto nothing is pinned. PIN=0 turns pinning off altogether.
PIN=${PIN:-1}
PROXY_CPU=${PROXY_CPU:-1}
LOAD_CPU=${LOAD_CPU:-0}
# PERF=1: record a perf profile of the entries in PERF_ENTRIES during each of
# their measured runs (logs/<tag>.perf.data and a flat report <tag>.perf.txt).
# perf takes CPU of its own: compare CPU figures only between runs without it.
PERF=${PERF:-0}
PERF_ENTRIES=${PERF_ENTRIES:-kestle}
PERF_FREQ=${PERF_FREQ:-499}         # samples per second
KEY_TYPE=${KEY_TYPE:-rsa2048}       # rsa2048 (what mkcert makes) or ec256
# 1 (default): every proxy writes one access-log line per request, as kestle
# always does on its console; 0: the peers log nothing (kestle still does).
ACCESS_LOG=${ACCESS_LOG:-1}
DOMAIN=${DOMAIN:-bench.test}        # certificate covers *.DOMAIN
HOST=${HOST:-app.$DOMAIN}           # the routed host name
UPSTREAM_PORT=${UPSTREAM_PORT:-28080}
UPSTREAM_H2C_PORT=${UPSTREAM_H2C_PORT:-28082}
BASE_PORT=${BASE_PORT:-28440}       # proxies listen on BASE_PORT+1, +2, ... in PROXIES order
WORK=${WORK:-$HERE/work}            # generated configs, certificates, per-proxy dirs
OUT=${OUT:-$HERE/results/$(date +%Y%m%d-%H%M%S)}

UPSTREAM=127.0.0.1:$UPSTREAM_PORT
NCPU=$(nproc)

log() { printf '%s %s\n' "$(date +%H:%M:%S)" "$*" >&2; }
die() { log "error: $*"; exit 1; }

# --------------------------------------------------------- name resolution --
# wrk, h2load and ab send the URL's host as SNI, so the URL must name $HOST.
# If that name does not resolve to 127.0.0.1, re-run this script in a private
# mount namespace in which a copy of /etc/hosts with the entry is bind-mounted
# over /etc/hosts. The machine's own /etc/hosts is never changed.
if [[ $(getent hosts "$HOST" | awk '{print $1; exit}') != 127.0.0.1 ]]; then
  [[ -z ${PERFBENCH_IN_NS:-} ]] || die "$HOST still does not resolve inside the namespace"
  command -v unshare >/dev/null || die "add '127.0.0.1 $HOST' to /etc/hosts (unshare missing)"
  mkdir -p "$WORK"
  { cat /etc/hosts; echo "127.0.0.1 $HOST $DOMAIN"; } >"$WORK/hosts"
  export PERFBENCH_IN_NS=1 OUT WORK
  # shellcheck disable=SC2016  # $1 and $@ belong to the inner bash
  exec unshare --mount --propagation private -- bash -c \
    'mount --bind "$1" /etc/hosts && shift && exec bash "$@"' \
    _ "$WORK/hosts" "${BASH_SOURCE[0]}" "$@"
fi

for tool in nginx caddy haproxy wrk h2load ab openssl curl python3 taskset pgrep; do
  command -v "$tool" >/dev/null || die "$tool not found"
done
[[ $PERF != 1 ]] || command -v perf >/dev/null || die "perf not found (package linux-perf)"
mkdir -p "$WORK"
if [[ " $PROXIES " == *" kestle "* ]]; then
  [[ -x $KESTLE_BIN ]] || die "kestle binary $KESTLE_BIN not found: run 'make build' first or set KESTLE_BIN"
  # Measure a private copy, so that a rebuild while the run goes on does not
  # change the program under test half-way.
  cp "$KESTLE_BIN" "$WORK/kestle.tmp" && mv "$WORK/kestle.tmp" "$WORK/kestle"
  KESTLE_SOURCE_BIN=$KESTLE_BIN
  export KESTLE_BIN=$WORK/kestle
fi
# shellcheck source=lib/proxies.sh
source "$HERE/lib/proxies.sh"
for p in $PROXIES; do   # outside entries: PROXY_CMD_<name>='command line'
  var=PROXY_CMD_$p
  [[ -n ${!var:-} ]] && PROXY_CMD[$p]=${!var}
  [[ -v PROXY_CMD[$p] ]] || die "unknown proxy '$p' (no PROXY_CMD entry, no PROXY_CMD_$p)"
done

NOFILE=$(ulimit -Hn); [[ $NOFILE == unlimited || $NOFILE -gt 65536 ]] && NOFILE=65536
ulimit -n "$NOFILE"
mkdir -p "$WORK" "$OUT/logs"

# ------------------------------------------------------- process handling --
# Every process this script starts is a job with its own process group (job
# control on while it starts), is recorded in STARTED and is stopped through
# its group id, nothing else.
STARTED=()
start_group() { # VAR LOGFILE CPU_LIST_OR_EMPTY COMMAND...  -> sets VAR to the group id
  local var=$1 logf=$2 cpus=$3; shift 3
  set -m
  if [[ -n $cpus ]]; then
    taskset -c "$cpus" "$@" >"$logf" 2>&1 </dev/null &
  else
    "$@" >"$logf" 2>&1 </dev/null &
  fi
  set +m
  STARTED+=("$!")
  printf -v "$var" '%s' "$!"
}
stop_group() { # PGID
  local pg=$1 i keep=()
  for i in "${STARTED[@]}"; do [[ $i == "$pg" ]] || keep+=("$i"); done
  STARTED=("${keep[@]}")
  kill -TERM -- "-$pg" 2>/dev/null || return 0
  for i in $(seq 50); do
    kill -0 -- "-$pg" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL -- "-$pg" 2>/dev/null || true
  wait "$pg" 2>/dev/null || true
}
cleanup() {
  local pg
  for pg in "${STARTED[@]}"; do stop_group "$pg"; done
}
trap cleanup EXIT
trap 'exit 130' INT TERM

group_pids() { pgrep -g "$1" || true; }
thread_ticks() { # PGID -> "tid utime+stime" for every thread of the group
  local pid t stat
  for pid in $(group_pids "$1"); do
    for t in /proc/"$pid"/task/*; do
      stat=$(cat "$t/stat" 2>/dev/null) || continue
      stat=${stat##*) }
      read -r -a f <<<"$stat"
      echo "${t##*/} $((f[11] + f[12]))"
    done
  done
}
busy_threads() { # BEFORE AFTER SECONDS (outputs of thread_ticks) -> "busy/total"
  # busy: threads that used more than 5% of a core during the run.
  awk -v min="$(awk -v d="$3" -v t="$CLK_TCK" 'BEGIN {print d * t * 0.05}')" '
    NR == FNR {before[$1] = $2; next}
    {total++; if ($2 - before[$1] > min) busy++}
    END {printf "%d/%d", busy, total}' <(echo "$1") <(echo "$2")
}
CLK_TCK=$(getconf CLK_TCK)
cpu_ticks() { # PGID -> utime+stime of all processes in the group
  local pid sum=0 stat
  for pid in $(group_pids "$1"); do
    stat=$(cat "/proc/$pid/stat" 2>/dev/null) || continue
    stat=${stat##*) }                # fields after the command name
    read -r -a f <<<"$stat"          # f[0] is field 3 (state)
    sum=$((sum + f[11] + f[12]))     # fields 14 (utime) and 15 (stime)
  done
  echo "$sum"
}
mem_kb() { # PGID FIELD -> KiB summed over the group's processes
  # FIELD: VmRSS or VmHWM (from status), or Pss (from smaps_rollup: shared
  # pages divided among the processes that map them, so a master and its
  # workers are not charged twice for the same library pages).
  local pid sum=0 v file=status
  [[ $2 == Pss ]] && file=smaps_rollup
  for pid in $(group_pids "$1"); do
    v=$(awk -v k="$2:" '$1==k {print $2}' "/proc/$pid/$file" 2>/dev/null || true)
    sum=$((sum + ${v:-0}))
  done
  echo "$sum"
}
port_free() { ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
wait_ok() { # PORT URL -> waits until the URL answers "ok"
  local port=$1 url=$2 i
  for i in $(seq 100); do
    [[ $(curl -sk --max-time 2 --resolve "$HOST:$port:127.0.0.1" "$url" 2>/dev/null || true) == ok ]] && return 0
    sleep 0.1
  done
  return 1
}

# ------------------------------------------------------------------ setup --
# Certificate: one self-signed wildcard pair in the layout <domain>.pem /
# <domain>-key.pem (the layout the system under development reads).
CERTS_DIR=$WORK/certs
CERT=$CERTS_DIR/$DOMAIN.pem
KEY=$CERTS_DIR/$DOMAIN-key.pem
if [[ ! -s $CERT || ! -s $KEY || $(cat "$CERTS_DIR/.keytype" 2>/dev/null) != "$KEY_TYPE" ]]; then
  mkdir -p "$CERTS_DIR"
  case $KEY_TYPE in
    rsa2048) keyopt=(-newkey rsa:2048) ;;
    ec256) keyopt=(-newkey ec -pkeyopt ec_paramgen_curve:P-256) ;;
    *) die "KEY_TYPE must be rsa2048 or ec256" ;;
  esac
  openssl req -x509 "${keyopt[@]}" -nodes -days 825 -subj "/CN=*.$DOMAIN" \
    -addext "subjectAltName=DNS:*.$DOMAIN,DNS:$DOMAIN" \
    -keyout "$KEY" -out "$CERT" 2>/dev/null
  echo "$KEY_TYPE" >"$CERTS_DIR/.keytype"
fi
ROUTES=$WORK/routes.yaml
cat >"$ROUTES" <<YAML
routes:
  - host: $HOST
    target: "http://$UPSTREAM"
YAML
WWW=$WORK/www
mkdir -p "$WWW"
head -c 65536 /dev/zero | tr '\0' 'x' >"$WWW/64k"

# Upstream: nginx, one worker, fixed answers, keep-alive without a request cap.
start_upstream() { # CPU_LIST_OR_EMPTY
  local dir=$WORK/upstream
  mkdir -p "$dir/tmp"
  cat >"$dir/nginx.conf" <<CONF
worker_processes 1;
worker_rlimit_nofile $NOFILE;
pid $dir/nginx.pid;
events { worker_connections 16384; }
http {
  access_log off;
  server_tokens off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 1000000;
  keepalive_timeout 75s;
  client_body_temp_path $dir/tmp/body;
  proxy_temp_path $dir/tmp/proxy;
  fastcgi_temp_path $dir/tmp/fastcgi;
  uwsgi_temp_path $dir/tmp/uwsgi;
  scgi_temp_path $dir/tmp/scgi;
  default_type application/octet-stream;
  server {
    listen 127.0.0.1:$UPSTREAM_PORT default_server;
    listen 127.0.0.1:$UPSTREAM_H2C_PORT http2;
    root $WWW;
    location = / { return 200 "ok\n"; }
    # Connections accepted so far: tells how often a proxy opened a new
    # upstream connection instead of reusing a pooled one.
    location = /.bench/status { stub_status; }
  }
}
CONF
  port_free "$UPSTREAM_PORT" || die "port $UPSTREAM_PORT is in use"
  port_free "$UPSTREAM_H2C_PORT" || die "port $UPSTREAM_H2C_PORT is in use"
  start_group UPSTREAM_PG "$OUT/logs/upstream.log" "$1" \
    nginx -p "$dir" -c "$dir/nginx.conf" -e "$dir/error.log" -g "daemon off;"
  wait_ok "$UPSTREAM_PORT" "http://$UPSTREAM/" || die "upstream did not start (see $OUT/logs/upstream.log)"
}

# Connections the upstream has accepted so far (this query's own included).
upstream_accepts() {
  curl -s --max-time 2 "http://$UPSTREAM/.bench/status" | awk 'NR == 3 {print $1}'
}

# Move every thread of the upstream onto CPU_LIST (no-op when empty).
repin_upstream() { # CPU_LIST
  local pid
  [[ -n $1 ]] || return 0
  for pid in $(group_pids "$UPSTREAM_PG"); do taskset -a -p -c "$1" "$pid" >/dev/null; done
}

# Fill the placeholders of a PROXY_CMD entry.
expand_cmd() { # NAME PORT
  local c=${PROXY_CMD[$1]} dir=$WORK/proxy-$1
  c=${c//\{dir\}/$dir};            c=${c//\{port\}/$2}
  c=${c//\{http_port\}/$(($2 + 1000))}
  c=${c//\{certs_dir\}/$CERTS_DIR}; c=${c//\{cert\}/$CERT}; c=${c//\{key\}/$KEY}
  c=${c//\{routes\}/$ROUTES};       c=${c//\{upstream\}/$UPSTREAM}
  c=${c//\{domain\}/$DOMAIN}
  c=${c//\{workers\}/$WORKERS};     c=${c//\{nproc\}/$WORKERS_N}
  echo "$c"
}

# Start proxy NAME on PORT; sets PROXY_PG. Checks HTTP/1.1, HTTP/2 and the
# 64 KiB body through it before returning.
start_proxy() { # NAME PORT TAG
  local name=$1 port=$2 tag=$3 dir=$WORK/proxy-$1 cmd base
  mkdir -p "$dir"
  port_free "$port" || die "port $port is in use"
  if [[ ${PROXY_CMD[$name]} == *"{http_port}"* ]]; then
    port_free $((port + 1000)) || die "port $((port + 1000)) ({http_port} of $name) is in use: choose another BASE_PORT"
  fi
  if declare -F "gen_$name" >/dev/null; then "gen_$name" "$dir" "$port"; fi
  cmd=$(expand_cmd "$name" "$port")
  start_group PROXY_PG "$OUT/logs/$tag.log" "$PROXY_PIN" bash -c "exec $cmd"
  base=https://$HOST:$port
  wait_ok "$port" "$base/" || die "$name did not answer ok on $base (see $OUT/logs/$tag.log)"
  [[ $(curl -sk --http2 --resolve "$HOST:$port:127.0.0.1" -o /dev/null -w '%{http_version}' "$base/") == 2 ]] \
    || die "$name does not offer HTTP/2 through ALPN"
  [[ $(curl -sk --resolve "$HOST:$port:127.0.0.1" -o /dev/null -w '%{size_download}' "$base/64k") == 65536 ]] \
    || die "$name does not pass the 64 KiB body"
}

# --------------------------------------------------------------- scenarios --
# h1     HTTPS HTTP/1.1 keep-alive, small body              wrk -c CONNS
# h2     HTTPS HTTP/2, small body                           h2load -c H2_CLIENTS -m H2_STREAMS
# big    HTTPS HTTP/1.1 keep-alive, 64 KiB body             wrk -c CONNS
# conn   one new TLS connection per request, full handshake  ab -c CONNS (HTTP/1.0,
#        no keep-alive; ab starts every connection with a fresh TLS session)
# resume one new TLS connection per request, resumed session
#        wrk -c CONNS with "Connection: close" (wrk offers the previous session
#        again, as browsers do when they reconnect)
# lat    one connection, one request at a time: what a single request pays
# mem    RSS and PSS at idle and with IDLE_CONNS idle keep-alive TLS connections
# The "direct" entry runs the same load against the upstream in clear text
# (h2 through the upstream's h2c port); for it the upstream moves onto the
# proxy core, so it shows what load generator and upstream can do with
# nothing in between.
load_cmd() { # SCENARIO PROXY PORT SECONDS -> sets LOAD_TOOL and LOAD_ARGV
  local s=$1 p=$2 port=$3 d=$4 url
  if [[ $p == direct ]]; then
    url=http://127.0.0.1:$UPSTREAM_PORT
    [[ $s == h2 ]] && url=http://127.0.0.1:$UPSTREAM_H2C_PORT
  else
    url=https://$HOST:$port
  fi
  local wrk=(wrk -t"$LOAD_THREADS" -c"$CONNS" -d"${d}s" --latency -H "Host: $HOST")
  case $s in
    h1)     LOAD_TOOL=wrk;    LOAD_ARGV=("${wrk[@]}" "$url/") ;;
    big)    LOAD_TOOL=wrk;    LOAD_ARGV=("${wrk[@]}" "$url/64k") ;;
    resume) LOAD_TOOL=wrk;    LOAD_ARGV=("${wrk[@]}" -H "Connection: close" "$url/") ;;
    lat)    LOAD_TOOL=wrk;    LOAD_ARGV=(wrk -t1 -c1 -d"${d}s" --latency -H "Host: $HOST" "$url/") ;;
    h2)     LOAD_TOOL=h2load; LOAD_ARGV=(h2load -t"$LOAD_THREADS" -c"$H2_CLIENTS" -m"$H2_STREAMS" -D "$d" "$url/") ;;
    # ab keeps per-request records for -n requests: cap -n well above the
    # rates seen here (a few thousand handshakes/s), -t ends the run.
    conn)   LOAD_TOOL=ab;     LOAD_ARGV=(ab -q -c "$CONNS" -t "$d" -n $((20000 * d)) -H "Host: $HOST" "$url/") ;;
    *) die "unknown scenario $s" ;;
  esac
}

RAW=$OUT/raw.tsv
MEM=$OUT/mem.tsv
echo -e "workers\tscenario\tproxy\tround\trequests\trps\tmbps\tp50_ms\tp99_ms\tmean_ms\tmax_ms\terrors\tcpu_s\tidle_rss_kb\tpeak_rss_kb\tcpu_busy\tthreads\tupstream_conns" >"$RAW"
echo -e "workers\tproxy\tproto\tround\tidle_rss_kb\tidle_pss_kb\tconns\tconns_rss_kb\tconns_pss_kb\tper_conn_kb" >"$MEM"

cpu_jiffies() { # -> "busy total" per CPU, one pair per line (cpu0, cpu1, ...)
  # user nice system idle iowait irq softirq steal (guest time is inside user)
  awk '/^cpu[0-9]/ {t = 0; for (i = 2; i <= 9; i++) t += $i; print t - $5 - $6, t}' /proc/stat
}
cpu_busy() { # BEFORE AFTER (outputs of cpu_jiffies) -> "0.52/0.99": busy fraction per CPU
  paste <(echo "$1") <(echo "$2") |
    awk '{d = $4 - $2; printf "%s%.2f", (NR > 1 ? "/" : ""), (d > 0 ? ($3 - $1) / d : 0)}'
}

run_load() { # SCENARIO PROXY PORT TAG -> appends one line to raw.tsv
  local s=$1 p=$2 port=$3 tag=$4 idle=- cpu0=0 cpu1=0 cpu=- peak=- parsed j0 j1 busy t0= t1= threads=- perf_pid= a0 a1 upconns
  if [[ $p != direct ]]; then
    start_proxy "$p" "$port" "$tag"
    idle=$(mem_kb "$PROXY_PG" VmRSS)
  elif [[ -n $PROXY_PIN ]]; then
    repin_upstream "$PROXY_PIN"
  fi
  load_cmd "$s" "$p" "$port" "$WARMUP"
  taskset -c "$LOAD_PIN_LIST" "${LOAD_ARGV[@]}" >/dev/null 2>&1 || true
  load_cmd "$s" "$p" "$port" "$DURATION"
  if [[ $p != direct ]]; then cpu0=$(cpu_ticks "$PROXY_PG"); t0=$(thread_ticks "$PROXY_PG"); fi
  if [[ $PERF == 1 && " $PERF_ENTRIES " == *" $p "* ]]; then
    taskset -c "$LOAD_PIN_LIST" perf record -q -F "$PERF_FREQ" --call-graph dwarf \
      -p "$(group_pids "$PROXY_PG" | paste -sd,)" -o "$OUT/logs/$tag.perf.data" -- sleep "$DURATION" \
      >"$OUT/logs/$tag.perf.log" 2>&1 &
    perf_pid=$!
  fi
  a0=$(upstream_accepts)
  j0=$(cpu_jiffies)
  taskset -c "$LOAD_PIN_LIST" "${LOAD_ARGV[@]}" >"$OUT/logs/$tag.out" 2>&1 || true
  j1=$(cpu_jiffies)
  a1=$(upstream_accepts)
  # New upstream connections during the run (less the second query's own).
  upconns=$(( ${a1:-0} - ${a0:-0} - 1 ))
  if [[ -n $perf_pid ]]; then
    wait "$perf_pid" || true
    perf report -i "$OUT/logs/$tag.perf.data" --no-children --sort dso,symbol --percent-limit 0.5 \
      --stdio -g none 2>/dev/null | sed -E 's/[[:space:]]+-[[:space:]]+-[[:space:]]*$//; s/[[:space:]]+$//' \
      >"$OUT/logs/$tag.perf.txt" || true
  fi
  if [[ $p != direct ]]; then
    cpu1=$(cpu_ticks "$PROXY_PG")
    t1=$(thread_ticks "$PROXY_PG")
    threads=$(busy_threads "$t0" "$t1" "$DURATION")
    cpu=$(awk -v a="$cpu0" -v b="$cpu1" -v t="$CLK_TCK" 'BEGIN {printf "%.2f", (b - a) / t}')
    peak=$(mem_kb "$PROXY_PG" VmHWM)
    stop_group "$PROXY_PG"
  elif [[ -n $PROXY_PIN ]]; then
    repin_upstream "$UPSTREAM_PIN"
  fi
  parsed=$(python3 "$HERE/lib/report.py" parse "$LOAD_TOOL" "$OUT/logs/$tag.out") \
    || die "could not parse $OUT/logs/$tag.out"
  busy=$(cpu_busy "$j0" "$j1")
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$WORKERS" "$s" "$p" "$ROUND" "$parsed" "$cpu" \
    "$idle" "$peak" "$busy" "$threads" "$upconns" >>"$RAW"
  log "  $s $p: $(cut -f2 <<<"$parsed") req/s, $(cut -f8 <<<"$parsed") errors, proxy cpu ${cpu}s, cpus busy $busy, threads busy/all $threads, upstream conns $upconns"
}

run_mem() { # PROXY PORT TAG -> appends one line per protocol (h1, h2) to mem.tsv
  local proto
  [[ $1 == direct ]] && return 0
  for proto in h1 h2; do run_mem_proto "$1" "$2" "$3-$proto" "$proto"; done
}
run_mem_proto() { # PROXY PORT TAG PROTO
  local p=$1 port=$2 tag=$3 proto=$4 idle idle_pss conns conns_pss ipg i h2=()
  [[ $proto == h2 ]] && h2=(--h2)
  start_proxy "$p" "$port" "$tag"
  sleep 1
  idle=$(mem_kb "$PROXY_PG" VmRSS)
  idle_pss=$(mem_kb "$PROXY_PG" Pss)
  start_group ipg "$OUT/logs/$tag.idle" "$LOAD_PIN_LIST" \
    python3 "$HERE/lib/idle_conns.py" --port "$port" --host "$HOST" -n "$IDLE_CONNS" --hold 4 "${h2[@]}"
  for i in $(seq 600); do
    grep -q '^ready' "$OUT/logs/$tag.idle" 2>/dev/null && break
    kill -0 "$ipg" 2>/dev/null || die "idle connection holder failed (see $OUT/logs/$tag.idle)"
    sleep 0.1
  done
  sleep 2
  conns=$(mem_kb "$PROXY_PG" VmRSS)
  conns_pss=$(mem_kb "$PROXY_PG" Pss)
  stop_group "$ipg"
  stop_group "$PROXY_PG"
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$WORKERS" "$p" "$proto" "$ROUND" "$idle" "$idle_pss" \
    "$IDLE_CONNS" "$conns" "$conns_pss" \
    "$(awk -v a="$idle_pss" -v b="$conns_pss" -v n="$IDLE_CONNS" 'BEGIN {printf "%.1f", (b - a) / n}')" >>"$MEM"
  log "  mem $proto $p: RSS idle ${idle} KiB, with $IDLE_CONNS connections ${conns} KiB (PSS ${idle_pss} / ${conns_pss} KiB)"
}

# ------------------------------------------------------------------ record --
{
  echo "date: $(date -Is)"
  echo "kernel: $(uname -sr)"
  echo "cpu: $(awk -F': ' '/model name/ {print $2; exit}' /proc/cpuinfo) x $NCPU"
  echo "nginx: $(nginx -v 2>&1)"
  echo "caddy: $(caddy version)"
  echo "haproxy: $(haproxy -v | head -1)"
  echo "wrk: $(wrk -v 2>&1 | head -1)"
  echo "h2load: $(h2load --version)"
  echo "openssl: $(openssl version)"
  echo "settings: ACCESS_LOG=$ACCESS_LOG DURATION=$DURATION WARMUP=$WARMUP ROUNDS=$ROUNDS CONNS=$CONNS H2_CLIENTS=$H2_CLIENTS H2_STREAMS=$H2_STREAMS IDLE_CONNS=$IDLE_CONNS KEY_TYPE=$KEY_TYPE PIN=$PIN PROXY_CPU=$PROXY_CPU LOAD_CPU=$LOAD_CPU"
  echo "workers: $WORKERS_LIST"
  echo "proxies: $PROXIES"
  echo "scenarios: $SCENARIOS"
  for p in $PROXIES; do [[ -n ${PROXY_CMD[$p]} ]] && echo "cmd $p: ${PROXY_CMD[$p]}"; done
  if [[ -n ${KESTLE_SOURCE_BIN:-} ]]; then
    echo "kestle: $KESTLE_SOURCE_BIN ($(stat -c '%y' "$KESTLE_SOURCE_BIN" | cut -d. -f1), sha256 $(sha256sum "$KESTLE_BIN" | cut -c1-16))"
    if git -C "$HERE/.." rev-parse --git-dir >/dev/null 2>&1; then
      echo "kestle commit: $(git -C "$HERE/.." log -1 --format='%h %cI %s' 2>/dev/null)"
    fi
  fi
  echo "load before: $(cat /proc/loadavg)"
} >"$OUT/env.txt"

# -------------------------------------------------------------------- main --
read -r -a PLIST <<<"$PROXIES"
for WORKERS in $WORKERS_LIST; do
  if [[ $WORKERS == auto ]]; then
    WORKERS_N=$NCPU; WORKERS_NGINX=auto; LOAD_THREADS=$NCPU
    PROXY_PIN=""; LOAD_PIN_LIST=0-$((NCPU - 1)); UPSTREAM_PIN=""
  else
    WORKERS_N=$WORKERS; WORKERS_NGINX=$WORKERS; LOAD_THREADS=1
    if [[ $PIN == 1 ]]; then
      PROXY_PIN=$PROXY_CPU; LOAD_PIN_LIST=$LOAD_CPU; UPSTREAM_PIN=$LOAD_CPU
    else
      PROXY_PIN=""; LOAD_PIN_LIST=0-$((NCPU - 1)); UPSTREAM_PIN=""
    fi
  fi
  log "workers=$WORKERS: starting upstream"
  start_upstream "$UPSTREAM_PIN"
  for ROUND in $(seq "$ROUNDS"); do
    # rotate the proxy order from round to round
    shift_by=$(((ROUND - 1) % ${#PLIST[@]}))
    order=("${PLIST[@]:shift_by}" "${PLIST[@]:0:shift_by}")
    for s in $SCENARIOS; do
      log "workers=$WORKERS round $ROUND/$ROUNDS scenario $s: ${order[*]}"
      for p in "${order[@]}"; do
        idx=0
        for q in "${PLIST[@]}"; do idx=$((idx + 1)); [[ $q == "$p" ]] && break; done
        port=$((BASE_PORT + idx))
        tag=w$WORKERS-r$ROUND-$s-$p
        if [[ $s == mem ]]; then run_mem "$p" "$port" "$tag"; else run_load "$s" "$p" "$port" "$tag"; fi
      done
    done
  done
  stop_group "$UPSTREAM_PG"
done

echo "load after: $(cat /proc/loadavg)" >>"$OUT/env.txt"
python3 "$HERE/lib/report.py" summarize "$OUT" >"$OUT/summary.md"
cat "$OUT/summary.md"
log "results in $OUT"
