#!/usr/bin/env bash
# Removes the port redirection that scripts/start.sh added: every packet-filter
# rule that carries kestle's mark, and nothing else. Safe to run again. It does
# not stop kestle itself (Ctrl-C in its terminal does).
#
#   sudo scripts/stop.sh
set -euo pipefail
me=stop.sh
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=port-redirect.sh
. "$here/port-redirect.sh"

require_packet_filter
remove_redirect
