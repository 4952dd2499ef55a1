#!/usr/bin/env bash
# Writes src/app/link_order.txt: the functions of the kestle program that run
# while it serves its first requests (HTTP/1.1, HTTP/2 and a larger body over
# TLS) and in the seconds after them, then those that run only while it
# starts, by symbol name. The program's link lays them out in this order at
# the front of its code (src/app/CMakeLists.txt): the pages of the start's
# code leave the resident set when the start is over (ReleaseStartupPages),
# and the code that serves requests then fills as few pages as it can. Run it
# after changes that rename or add much of the start-up or request code;
# names that no longer exist are ignored by the link.
#
#   scripts/link-order.sh [BUILD_DIR]     (default: build; needs valgrind)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bin=$(realpath "${1:-$root/build}/kestle")
[[ -x $bin ]] || { echo "link-order: $bin not found: build it first" >&2; exit 1; }
for tool in valgrind callgrind_control openssl curl python3 nm; do
  command -v "$tool" >/dev/null || { echo "link-order: $tool not found" >&2; exit 1; }
done
work=$(mktemp -d)
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
wait_port() { local _; for _ in $(seq 300); do (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0; sleep 0.2; done; return 1; }

mkdir -p "$work/certs" "$work/www"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=*.order.test" \
  -addext "subjectAltName=DNS:*.order.test" \
  -keyout "$work/certs/order.test-key.pem" -out "$work/certs/order.test.pem" 2>/dev/null
head -c 65536 /dev/zero | tr '\0' x >"$work/www/64k"
echo ok >"$work/www/index.html"
upstream=$(free_port)
# An HTTP/1.1 keep-alive upstream, as most are (python's default is HTTP/1.0).
python3 -c 'import functools, http.server as h, sys
h.SimpleHTTPRequestHandler.protocol_version = "HTTP/1.1"
handler = functools.partial(h.SimpleHTTPRequestHandler, directory=sys.argv[2])
h.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), handler).serve_forever()' "$upstream" "$work/www" >/dev/null 2>&1 &
pids+=($!)
printf 'routes:\n  - host: app.order.test\n    target: "http://127.0.0.1:%s"\n' "$upstream" >"$work/routes.yaml"
wait_port "$upstream"

port=$(free_port)
http_port=$(free_port)
HOST_GATEWAY_IP=127.0.0.1 valgrind --tool=callgrind --demangle=no --callgrind-out-file="$work/cg.out" \
  "$bin" --base-domain order.test --listen-port "$port" --http-port "$http_port" \
  --certs-dir "$work/certs" --routes-file "$work/routes.yaml" --static-only >"$work/kestle.log" 2>&1 &
kestle=$!
pids+=("$kestle")
wait_port "$port" || { echo "link-order: kestle did not start (see its log below)" >&2; cat "$work/kestle.log" >&2; exit 1; }
for _ in $(seq 300); do grep -q "kestle ready" "$work/kestle.log" && break; sleep 0.2; done
# The start's profile is dumped on its own (file .1), apart from the
# requests' (file .2).
callgrind_control -d "$kestle" >/dev/null
url=https://app.order.test:$port
curl=(curl -sk --resolve "app.order.test:$port:127.0.0.1" -o /dev/null)
"${curl[@]}" "$url/"
"${curl[@]}" --http2 "$url/"
"${curl[@]}" "$url/64k"
# The timers that fire in the seconds after the requests (connections going
# idle) run too before the profile is taken, as they do before a
# measurement of the idle program.
sleep 3
callgrind_control -d "$kestle" >/dev/null
kill "$kestle"
wait "$kestle" 2>/dev/null || true

python3 - "$work" "$bin" "$root/src/app/link_order.txt" <<'PY'
import glob, os, re, subprocess, sys
work, binary, target = sys.argv[1:]
# Functions of the program's own object with any cost in each dump of the
# profile, by their symbol names as the link sees them (the profile is taken
# without demangling; a recursive call is named with a suffix such as '2).
# Dump .1 holds the start, dump .2 the requests and the seconds after them,
# the last one the stop.
names, objects = {}, {}
own = os.path.realpath(binary)
current = None
serving, ran = set(), set()
for path in glob.glob(work + "/cg.out*"):
    into = serving if path.endswith(".2") else ran
    for line in open(path):
        m = re.match(r"(c?ob)=\((\d+)\)(?: (.*))?$", line.rstrip("\n"))
        if m:
            if m.group(3):
                objects[m.group(2)] = m.group(3)
            if m.group(1) == "ob":
                current = objects[m.group(2)]
            continue
        m = re.match(r"(c?fn)=\((\d+)\)(?: (.*))?$", line.rstrip("\n"))
        if m:
            if m.group(3):
                names[m.group(2)] = re.sub(r"'\d+$", "", m.group(3))
            if m.group(1) == "fn" and current == own:
                into.add(names[m.group(2)])
symbols = subprocess.run(["nm", "--defined-only", binary], capture_output=True, text=True, check=True).stdout.splitlines()
functions = {p[2] for p in (line.split(" ", 2) for line in symbols) if len(p) == 3 and p[1] in "tTwW"}
first = sorted(functions & serving)
then = sorted((functions & ran) - serving)
with open(target, "w") as out:
    out.write("\n".join(first + then) + "\n")
print(f"link-order: {len(first)} serving and then {len(then)} start-up functions written to {target}")
PY
