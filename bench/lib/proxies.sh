# shellcheck shell=bash
# Proxy registry for run.sh: how each system under test is configured and started.
#
# Every entry is a command line with {placeholders}; run.sh fills them in and
# starts the command in its own process group (so CPU time and RSS can be
# summed over the whole group and the group can be stopped by its id).
#
#   {dir}        per-proxy work directory (config files, logs, data)
#   {port}       HTTPS port the entry must listen on (127.0.0.1)
#   {http_port}  a spare plain-HTTP port for entries that insist on one
#   {certs_dir}  directory with <domain>.pem and <domain>-key.pem (*.<domain>)
#   {cert} {key} the certificate chain and key files inside {certs_dir}
#   {routes}     YAML routes file: routes: [{host: ..., target: "http://..."}]
#   {domain}     base domain of the certificate and of the routed host (bench.test)
#   {upstream}   upstream address host:port (HTTP/1.1, keep-alive)
#   {workers}    "1" or "auto"
#   {nproc}      worker count as a number (1, or the number of online CPUs)
#
# An entry may also have a config writer, gen_<name> DIR PORT, called before
# every start. Add a system by adding one line to PROXY_CMD (and a writer if it
# needs one), or from outside without editing this file:
#   PROXY_CMD_myproxy='/path/to/myproxy --port {port} ...' PROXIES="nginx myproxy" ./run.sh
#
# Fairness choices shared by all entries (see README.md):
#   * one access-log line per request (ACCESS_LOG=1, the default: nginx to a
#     file, Caddy, HAProxy and kestle to standard output, which run.sh sends
#     to a file); ACCESS_LOG=0 turns the peers' logs off;
#   * keep-alive request limits lifted (nginx closes a client
#     connection after 1000 requests by default, which would turn scenario h1
#     into a handshake benchmark);
#   * upstream connections are pooled HTTP/1.1 keep-alive connections;
#   * each proxy adds X-Forwarded-For/-Proto/-Host and keeps the client Host;
#   * a request for an unknown host is not proxied (404 or TLS failure);
#   * HTTP/2 offered to clients through ALPN, HTTP/3 off.

# shellcheck disable=SC2034  # read by run.sh
declare -gA PROXY_CMD=(
  # Reference: the load generator talks to the upstream directly, no TLS, no hop.
  [direct]=''
  # Reference: nginx terminating TLS and answering by itself (no upstream hop):
  # the ceiling for any TLS-terminating proxy on this machine.
  [origin]='nginx -p {dir} -c {dir}/nginx.conf -e {dir}/error.log -g "daemon off;"'
  [nginx]='nginx -p {dir} -c {dir}/nginx.conf -e {dir}/error.log -g "daemon off;"'
  [caddy]='env GOMAXPROCS={nproc} XDG_DATA_HOME={dir}/data XDG_CONFIG_HOME={dir}/config HOME={dir} caddy run --config {dir}/Caddyfile --adapter caddyfile'
  [haproxy]='haproxy -db -f {dir}/haproxy.cfg'
  # kestle: the system under test ($KESTLE_BIN, a private copy that run.sh
  # makes of the repository's build/kestle). It reads the certificates
  # directory and the routes file that run.sh writes. It has no thread-count
  # setting: it runs one I/O thread per CPU of its affinity mask, so the
  # taskset that pins an entry to PROXY_CPU (workers=1) gives it one I/O
  # thread, and workers=auto (not pinned) one per core. Its console log (one
  # line per request, always on) lands in the run's log file like every
  # entry's standard output. --static-only binds to 127.0.0.1 and leaves Docker
  # alone; HOST_GATEWAY_IP keeps it from looking up the machine's gateway.
  [kestle]='env HOST_GATEWAY_IP=127.0.0.1 "$KESTLE_BIN" --base-domain {domain} --listen-port {port} --http-port {http_port} --certs-dir {certs_dir} --routes-file {routes} --static-only'
)

# Common nginx http-level settings for the origin and nginx entries.
_nginx_common() { # DIR
  local dir=$1 alog=off
  rm -f "$dir/access.log"
  [[ $ACCESS_LOG == 1 ]] && alog=$dir/access.log
  cat <<CONF
worker_processes $WORKERS_NGINX;
worker_rlimit_nofile $NOFILE;
pid $dir/nginx.pid;
events { worker_connections 16384; }
http {
  access_log $alog;
  server_tokens off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 1000000;
  keepalive_timeout 75s;
  client_body_temp_path $dir/tmp/body;
  proxy_temp_path       $dir/tmp/proxy;
  fastcgi_temp_path     $dir/tmp/fastcgi;
  uwsgi_temp_path       $dir/tmp/uwsgi;
  scgi_temp_path        $dir/tmp/scgi;
  ssl_protocols TLSv1.2 TLSv1.3;
  ssl_certificate     $CERT;
  ssl_certificate_key $KEY;
  default_type application/octet-stream;
  # Unknown host: not proxied.
  server {
    listen 127.0.0.1:$PORT ssl http2 default_server;
    return 404;
  }
CONF
}

gen_origin() { # DIR PORT
  local dir=$1 PORT=$2
  mkdir -p "$dir/tmp"
  { _nginx_common "$dir"; cat <<CONF
  server {
    listen 127.0.0.1:$PORT ssl http2;
    server_name $HOST;
    root $WWW;
    location = / { return 200 "ok\n"; }
  }
}
CONF
  } >"$dir/nginx.conf"
}

gen_nginx() { # DIR PORT
  local dir=$1 PORT=$2
  mkdir -p "$dir/tmp"
  { _nginx_common "$dir"; cat <<CONF
  upstream app {
    server $UPSTREAM;
    keepalive 256;
    keepalive_requests 1000000;
    keepalive_timeout 60s;
  }
  server {
    listen 127.0.0.1:$PORT ssl http2;
    server_name $HOST;
    location / {
      proxy_pass http://app;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_set_header Host \$http_host;
      proxy_set_header X-Forwarded-For \$proxy_add_x_forwarded_for;
      proxy_set_header X-Forwarded-Proto \$scheme;
      proxy_set_header X-Forwarded-Host \$host;
      # Buffers large enough for the 64 KiB body; never spill to temp files.
      proxy_buffer_size 16k;
      proxy_buffers 8 16k;
      proxy_max_temp_file_size 0;
    }
  }
}
CONF
  } >"$dir/nginx.conf"
}

gen_caddy() { # DIR PORT
  local dir=$1 PORT=$2 log=""
  mkdir -p "$dir/data" "$dir/config"
  [[ $ACCESS_LOG == 1 ]] && log=$'\tlog {\n\t\toutput stdout\n\t}'
  # Caddyfile indentation is tabs.
  cat >"$dir/Caddyfile" <<CONF
{
	admin off
	auto_https off
	servers {
		protocols h1 h2
	}
}

https://$HOST:$PORT {
	bind 127.0.0.1
	tls $CERT $KEY
$log
	reverse_proxy $UPSTREAM {
		transport http {
			keepalive 60s
			keepalive_idle_conns 256
			keepalive_idle_conns_per_host 256
		}
	}
}
CONF
}

gen_haproxy() { # DIR PORT
  local dir=$1 PORT=$2 nbthread="" glog="" dlog=""
  # HAProxy wants certificate and key in one file.
  cat "$CERT" "$KEY" >"$dir/haproxy.pem"
  [[ $WORKERS == auto ]] || nbthread="nbthread $WORKERS"
  if [[ $ACCESS_LOG == 1 ]]; then
    glog="log stdout format raw local0 info"
    dlog=$'log global\n  option httplog'
  fi
  cat >"$dir/haproxy.cfg" <<CONF
global
  $nbthread
  maxconn 8000
  ssl-default-bind-options ssl-min-ver TLSv1.2
  $glog
defaults
  mode http
  $dlog
  timeout connect 5s
  timeout client 60s
  timeout server 60s
  timeout http-keep-alive 60s
  option http-keep-alive
  option forwardfor
  # Share idle upstream connections between clients, like nginx's keepalive pool.
  http-reuse always
frontend fe
  bind 127.0.0.1:$PORT ssl crt $dir/haproxy.pem alpn h2,http/1.1
  http-request set-header X-Forwarded-Proto https
  http-request set-header X-Forwarded-Host %[req.hdr(host),field(1,:)]
  use_backend app if { req.hdr(host),field(1,:) -m str $HOST }
  default_backend notfound
backend app
  server s1 $UPSTREAM
backend notfound
  http-request return status 404
CONF
}
