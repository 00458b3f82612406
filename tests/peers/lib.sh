# Shared helpers of the test-peer scripts (sourced, not run).
PEERS_HOME=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
PY=/usr/bin/python3   # Debian's interpreter: the one with aiosmtpd and dbusmock

peer_log() { echo "[peers] $*" >&2; }
peer_die() { echo "[peers] $*" >&2; exit 1; }

# free_ports N: prints N distinct free loopback TCP ports, one a line.
free_ports() {
  "$PY" - "$1" <<'PYEOF'
import socket, sys
socks = []
for _ in range(int(sys.argv[1])):
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    socks.append(s)
for s in socks:
    print(s.getsockname()[1])
PYEOF
}

# wait_banner PORT PREFIX [SECONDS]: waits until a plain connection to PORT greets with a line starting with PREFIX.
wait_banner() {
  local port=$1 prefix=$2 limit=${3:-15} line
  local deadline=$((SECONDS + limit))
  while ((SECONDS < deadline)); do
    if { exec 9<>"/dev/tcp/127.0.0.1/$port"; } 2>/dev/null; then
      line=""
      IFS= read -r -t 2 line <&9 || true
      exec 9>&- 9<&-
      [[ "$line" == "$prefix"* ]] && return 0
    fi
    sleep 0.02
  done
  return 1
}

# wait_tls PORT [SECONDS]: waits until PORT completes a TLS handshake.
wait_tls() {
  local port=$1 limit=${2:-15}
  local deadline=$((SECONDS + limit))
  while ((SECONDS < deadline)); do
    if "$PY" -c 'import socket,ssl,sys
c=ssl.create_default_context(); c.check_hostname=False; c.verify_mode=ssl.CERT_NONE
with socket.create_connection(("127.0.0.1",int(sys.argv[1])),timeout=2) as s:
    c.wrap_socket(s).close()' "$port" 2>/dev/null; then
      return 0
    fi
    sleep 0.05
  done
  return 1
}

# env_set FILE NAME VALUE: appends a shell-quoted export line.
env_set() { printf 'export %s=%q\n' "$2" "$3" >>"$1"; }

# The unprivileged account that owns the test mailboxes (Dovecot refuses uid 0).
mail_owner() {
  if (($(id -u) == 0)); then echo nobody; else id -un; fi
}
mail_group() {
  if (($(id -u) == 0)); then id -gn nobody; else id -gn; fi
}
