#!/usr/bin/env bash
# Runs kestle natively on this machine: brings ports 443 and 80 to its
# listeners with the packet filter (see scripts/port-redirect.sh: iptables on
# Linux, pfctl on macOS), then starts kestle in the foreground with the flags
# given. The redirection stays until scripts/stop.sh removes it. Safe to run
# again: rules already in place are kept.
#
#   sudo scripts/start.sh [kestle flags]
#
# Changing the packet filter needs root; kestle itself runs as the user who
# called sudo. Environment: LISTEN_PORT and HTTP_PORT as for kestle (the ports
# redirected to); KESTLE_BIN, the program (default build/kestle of this checkout).
set -euo pipefail
me=start.sh
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=port-redirect.sh
. "$here/port-redirect.sh"

bin=${KESTLE_BIN:-$here/../build/kestle}
[ -x "$bin" ] || die "no kestle program at $bin: run  make build  first (or set KESTLE_BIN)"

require_packet_filter
add_redirect

# --port-redirect records that the redirection is in place; kestle refuses it
# together with --static-only.
if [ -n "${SUDO_USER:-}" ] && [ "$SUDO_USER" != root ] && command -v runuser >/dev/null; then
  say "starting $bin as $SUDO_USER"
  exec runuser -u "$SUDO_USER" -- "$bin" --port-redirect "$@"
fi
say "starting $bin"
exec "$bin" --port-redirect "$@"
