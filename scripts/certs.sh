#!/usr/bin/env bash
# Makes the wildcard certificate pair that kestle serves for the base domain:
# <certs dir>/<base domain>.pem and <certs dir>/<base domain>-key.pem, for the
# names "*.<base domain>" and "<base domain>", the files kestle's certificate
# store looks for. With mkcert installed the pair is signed by mkcert's local
# CA, which `mkcert -install` first adds to the system's trusted roots and the
# browsers' stores (once; it asks for sudo when not run as root), so browsers,
# curl and `kestle doctor` trust the pair; TRUST_STORES limits where (mkcert's
# own setting). Without mkcert the pair is signed by a local CA of this
# project's own in <certs dir>/ca (trust ca.pem there).
#
#   scripts/certs.sh [--force]     (make certs does the same)
#
# An existing pair is kept unless --force is given. BASE_DOMAIN and CERTS_DIR
# are read as kestle reads them (defaults localtest.me and ./certs, relative to
# the current folder).
set -euo pipefail

force=false
case "${1:-}" in
  "") ;;
  --force) force=true ;;
  *)
    echo "usage: $0 [--force]" >&2
    exit 2
    ;;
esac

base_domain=${BASE_DOMAIN:-localtest.me}
certs_dir=${CERTS_DIR:-./certs}
cert="$certs_dir/$base_domain.pem"
key="$certs_dir/$base_domain-key.pem"

if [ -f "$cert" ] && [ -f "$key" ] && [ "$force" = false ]; then
  echo "certs: kept $cert (scripts/certs.sh --force makes a new pair)" >&2
  exit 0
fi
mkdir -p "$certs_dir"

if command -v mkcert >/dev/null 2>&1; then
  mkcert -install
  mkcert -cert-file "$cert" -key-file "$key" "*.$base_domain" "$base_domain"
  echo "certs: made $cert with mkcert, signed by $(mkcert -CAROOT)/rootCA.pem" >&2
  exit 0
fi

# The project's own CA, made once and kept, so that a browser or curl told to
# trust it keeps trusting every pair made later.
ca="$certs_dir/ca"
if [ ! -f "$ca/ca.pem" ] || [ ! -f "$ca/ca-key.pem" ]; then
  mkdir -p "$ca"
  (umask 077 && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 825 \
    -subj "/CN=kestle development CA" -keyout "$ca/ca-key.pem" -out "$ca/ca.pem" 2>/dev/null)
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
(umask 077 && openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=*.$base_domain" \
  -keyout "$work/key.pem" -out "$work/req.csr" 2>/dev/null)
printf 'subjectAltName=DNS:*.%s,DNS:%s\nextendedKeyUsage=serverAuth\n' "$base_domain" "$base_domain" >"$work/ext"
openssl x509 -req -in "$work/req.csr" -CA "$ca/ca.pem" -CAkey "$ca/ca-key.pem" -CAcreateserial \
  -CAserial "$work/ca.srl" -days 825 -extfile "$work/ext" -out "$work/cert.pem" 2>/dev/null
mv "$work/key.pem" "$key"
mv "$work/cert.pem" "$cert"
echo "certs: made $cert, signed by $ca/ca.pem (curl --cacert $ca/ca.pem)" >&2
