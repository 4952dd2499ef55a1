# Port redirection for host-native runs, sourced by scripts/start.sh and
# scripts/stop.sh: connections to this machine's ports 443 and 80 are
# redirected to kestle's listeners (LISTEN_PORT and HTTP_PORT, default 9443
# and 9080), so that https://app.localtest.me/ needs no port and kestle needs
# no privileged port.
#
# Linux: iptables (and ip6tables where IPv6 has a nat table), nat rules in
# PREROUTING (connections from other machines, containers and VMs) and OUTPUT
# (connections from this machine), limited to connections addressed to this
# machine, so traffic that only passes through (a container's own HTTPS
# requests to the internet) is left alone. Every rule carries the comment
# kestle-port-redirect; removal deletes those rules and no others.
#
# macOS: pf rules in the anchor com.apple/kestle, which the system's own
# pf.conf evaluates (rdr-anchor "com.apple/*"); removal flushes that anchor and
# releases the reference that enabled pf.

# The caller sets `me` (the script name used in messages).
redirect_comment=kestle-port-redirect
redirect_chains=(PREROUTING OUTPUT)
pf_anchor=com.apple/kestle
pf_token_file=/var/run/kestle-pf.token

say() { echo "$me: $*" >&2; }
die() {
  say "$*"
  exit 1
}

# The ports redirected to, read as kestle reads them.
redirect_ports() {
  listen_port=${LISTEN_PORT:-9443}
  http_port=${HTTP_PORT:-9080}
  local p
  for p in "$listen_port" "$http_port"; do
    [[ $p =~ ^[0-9]+$ ]] && [ "$p" -ge 1 ] && [ "$p" -le 65535 ] ||
      die "LISTEN_PORT and HTTP_PORT must be ports in 1..65535 for the redirection (got '$p')"
  done
}

# Refuses unless this process may change the packet filter.
require_packet_filter() {
  [ "$(id -u)" -eq 0 ] || die "changing the packet filter needs root: run  sudo $0${1:+ $1}"
  case "$(uname -s)" in
    Linux)
      command -v iptables >/dev/null || die "iptables is not installed (Debian package iptables)"
      local err
      err=$(iptables -t nat -S 2>&1 >/dev/null) || die "iptables cannot change the nat table here: $err"
      ;;
    Darwin) command -v pfctl >/dev/null || die "pfctl is not available" ;;
    *) die "no port redirection for $(uname -s): only Linux (iptables) and macOS (pfctl) are supported" ;;
  esac
}

# The iptables programs to use: ip6tables only where IPv6 has a nat table.
redirect_tools() {
  tools=(iptables)
  if command -v ip6tables >/dev/null && ip6tables -t nat -S >/dev/null 2>&1; then
    tools+=(ip6tables)
  fi
}

# Prints the rules of `chain` that carry kestle's comment, as iptables -S prints them.
kestle_rules() {
  "$1" -t nat -S "$2" | grep -E -- "-m comment --comment $redirect_comment( |\$)" || true
}

# Adds the redirection for every tool and chain; rules already in place are
# kept and kestle rules for other ports (an earlier run with other settings)
# are removed, so the result is the same however often it runs.
add_redirect() {
  redirect_ports
  if [ "$(uname -s)" = Darwin ]; then
    add_pf
    return
  fi
  redirect_tools
  local tool chain from to line words i dport toport wanted
  for tool in "${tools[@]}"; do
    for chain in "${redirect_chains[@]}"; do
      while IFS= read -r line; do
        [ -n "$line" ] || continue
        read -ra words <<<"$line"
        dport= toport=
        for ((i = 0; i < ${#words[@]} - 1; i++)); do
          case "${words[i]}" in
            --dport) dport=${words[i + 1]} ;;
            --to-ports) toport=${words[i + 1]} ;;
          esac
        done
        wanted=false
        [ "$dport:$toport" = "443:$listen_port" ] && wanted=true
        [ "$dport:$toport" = "80:$http_port" ] && wanted=true
        if [ "$wanted" = false ]; then
          words[0]=-D
          "$tool" -t nat "${words[@]}"
          say "removed  $tool -t nat $line"
        fi
      done < <(kestle_rules "$tool" "$chain")
      for from in 443 80; do
        to=$listen_port
        [ "$from" = 80 ] && to=$http_port
        local rule=(-p tcp -m addrtype --dst-type LOCAL --dport "$from" -m comment --comment "$redirect_comment"
          -j REDIRECT --to-ports "$to")
        if "$tool" -t nat -C "$chain" "${rule[@]}" 2>/dev/null; then
          say "in place $tool -t nat -A $chain ${rule[*]}"
        else
          "$tool" -t nat -A "$chain" "${rule[@]}"
          say "added    $tool -t nat -A $chain ${rule[*]}"
        fi
      done
    done
  done
}

# Removes every rule that carries kestle's comment, and nothing else.
remove_redirect() {
  if [ "$(uname -s)" = Darwin ]; then
    remove_pf
    return
  fi
  redirect_tools
  local tool chain line words removed=0
  for tool in "${tools[@]}"; do
    for chain in "${redirect_chains[@]}"; do
      while IFS= read -r line; do
        [ -n "$line" ] || continue
        read -ra words <<<"$line"
        words[0]=-D
        "$tool" -t nat "${words[@]}"
        say "removed  $tool -t nat $line"
        removed=$((removed + 1))
      done < <(kestle_rules "$tool" "$chain")
    done
  done
  [ "$removed" -gt 0 ] || say "no kestle port redirection in place; nothing changed"
}

add_pf() {
  local rules
  rules=$(
    printf 'rdr pass on lo0 inet proto tcp from any to any port 443 -> 127.0.0.1 port %s\n' "$listen_port"
    printf 'rdr pass on lo0 inet proto tcp from any to any port 80 -> 127.0.0.1 port %s\n' "$http_port"
    printf 'rdr pass on lo0 inet6 proto tcp from any to any port 443 -> ::1 port %s\n' "$listen_port"
    printf 'rdr pass on lo0 inet6 proto tcp from any to any port 80 -> ::1 port %s\n' "$http_port"
  )
  # Loading replaces the anchor's rules as a whole.
  printf '%s\n' "$rules" | pfctl -q -a "$pf_anchor" -f -
  say "loaded pf anchor $pf_anchor:"
  printf '  %s\n' "$rules" >&2
  if [ ! -s "$pf_token_file" ]; then
    # pfctl -E enables pf and counts one reference, released by stop.sh.
    local token
    token=$(pfctl -E 2>&1 | sed -n 's/^Token : //p')
    [ -n "$token" ] && echo "$token" >"$pf_token_file"
    say "enabled pf (reference $token, released by scripts/stop.sh)"
  fi
}

remove_pf() {
  if [ -z "$(pfctl -a "$pf_anchor" -s nat 2>/dev/null)" ] && [ ! -s "$pf_token_file" ]; then
    say "no kestle port redirection in place; nothing changed"
    return
  fi
  pfctl -q -a "$pf_anchor" -F all 2>/dev/null || true
  say "flushed pf anchor $pf_anchor"
  if [ -s "$pf_token_file" ]; then
    pfctl -q -X "$(cat "$pf_token_file")" 2>/dev/null || true
    say "released the pf reference $(cat "$pf_token_file")"
    rm -f "$pf_token_file"
  fi
}
