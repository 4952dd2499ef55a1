#!/usr/bin/env bash
# Installs what the side-by-side benchmark needs (peers, load generators,
# process tools) from Debian packages, and only what is missing: a second run
# installs nothing and does not touch the network. Called by run.sh; can be run
# by itself (as root).
#
# Package installs must not start the peers as system services (nginx would
# take port 80): when the machine has no /usr/sbin/policy-rc.d, one that
# refuses service starts is put in place for the install and removed after it.
set -euo pipefail

# command -> Debian package that provides it
declare -A PACKAGE_OF=(
  [nginx]=nginx-light
  [haproxy]=haproxy
  [caddy]=caddy
  [wrk]=wrk
  [ab]=apache2-utils
  [h2load]=nghttp2-client
  [openssl]=openssl
  [curl]=curl
  [python3]=python3
  [taskset]=util-linux
  [unshare]=util-linux
  [pgrep]=procps
)

missing=()
for cmd in "${!PACKAGE_OF[@]}"; do
  command -v "$cmd" >/dev/null 2>&1 && continue
  pkg=${PACKAGE_OF[$cmd]}
  [[ " ${missing[*]} " == *" $pkg "* ]] || missing+=("$pkg")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

if [[ $(id -u) -ne 0 ]]; then
  echo "setup.sh: missing ${missing[*]}; run as root or install them yourself" >&2
  exit 1
fi

echo "setup.sh: installing ${missing[*]}" >&2
POLICY=/usr/sbin/policy-rc.d
placed_policy=0
if [[ ! -e $POLICY ]]; then
  printf '#!/bin/sh\nexit 101\n' >"$POLICY"
  chmod 755 "$POLICY"
  placed_policy=1
fi
remove_policy() { if [[ $placed_policy == 1 ]]; then rm -f "$POLICY"; fi; }
trap remove_policy EXIT

export DEBIAN_FRONTEND=noninteractive NEEDRESTART_SUSPEND=1
apt-get update -qq
# nginx-light is the small build; fall back to the full one where it is gone.
if [[ " ${missing[*]} " == *" nginx-light "* ]] && ! apt-cache show nginx-light >/dev/null 2>&1; then
  missing=("${missing[@]/nginx-light/nginx}")
fi
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
echo "setup.sh: done" >&2
