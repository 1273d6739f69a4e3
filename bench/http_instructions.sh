#!/usr/bin/env bash
# Instructions the release backend executes per kept-alive HTTPS GET /, counted by callgrind:
# unlike a rate, the count hardly moves with other load on the machine, so it compares two
# builds on a shared machine. One connection sends COUNT requests (default 2000) one after the
# other after a warm-up; counting starts after the warm-up, so start-up and the warm-up's
# handshake are left out (the measured connection's one handshake is in, spread over COUNT).
# BACKEND=/path/to/zentill-backend measures an already built binary. Prints figures only.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
bench_name=http_instructions
# shellcheck source=bench/lib.sh
. "$top/bench/lib.sh"
count=${COUNT:-2000}

for tool in valgrind callgrind_control callgrind_annotate curl openssl python3; do
  command -v "$tool" >/dev/null || { echo "http_instructions: $tool is missing (apt-get install valgrind)" >&2; exit 2; }
done
if [ -z "${BACKEND:-}" ]; then
  "$top/scripts/build" release zentill-backend
  BACKEND="$top/build/release/backend/zentill-backend"
fi

tmp=$(mktemp -d "${TMPDIR:-/tmp}/zentill-instr.XXXXXX")
backend_pid=""
trap 'stop_pid "$backend_pid" TERM; rm -rf "$tmp"' EXIT
trap 'exit 130' INT

port=$(free_port)
# callgrind_control finds the process by the user and host names it was started with; the
# backend's environment sets HOST, so the control calls below use the same.
export USER=${USER:-$(id -un)} LOGNAME=${LOGNAME:-$(id -un)}
BACKEND_WRAPPER="valgrind --tool=callgrind --vgdb=yes --callgrind-out-file=$tmp/callgrind.out" \
  start_backend "$BACKEND" "$tmp" "$port"
for _ in $(seq 600); do
  kill -0 "$backend_pid" 2>/dev/null || { echo "http_instructions: the backend stopped; its log:" >&2; cat "$tmp/backend.log" >&2; exit 1; }
  if [ -s "$tmp/ssl/root_ca.pem" ] &&
     curl -sf --max-time 5 --cacert "$tmp/ssl/root_ca.pem" -o /dev/null "https://127.0.0.1:$port/" 2>/dev/null; then
    break
  fi
  sleep 0.2
done

client() {  # requests -> sends them one by one over one kept-alive TLS connection
  python3 - "$port" "$tmp/ssl/root_ca.pem" "$1" <<'PY'
import socket, ssl, sys
port, ca, n = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
ctx = ssl.create_default_context(cafile=ca)
s = ctx.wrap_socket(socket.create_connection(("127.0.0.1", port)), server_hostname="localhost")
request = b"GET / HTTP/1.1\r\nHost: localhost\r\n\r\n"
pending = b""
for _ in range(n):
    s.sendall(request)
    while True:
        end = pending.find(b"\r\n\r\n")
        if end >= 0:
            head = pending[:end].decode("latin-1").split("\r\n")
            length = next(int(h.split(":", 1)[1]) for h in head if h.lower().startswith("content-length:"))
            if len(pending) >= end + 4 + length:
                if not head[0].startswith("HTTP/1.1 200"):
                    sys.exit("unexpected answer: " + head[0])
                pending = pending[end + 4 + length:]
                break
        data = s.recv(65536)
        if not data:
            sys.exit("connection closed")
        pending += data
PY
}

client 200
HOST=127.0.0.1 callgrind_control -z "$backend_pid" >/dev/null
client "$count"
HOST=127.0.0.1 callgrind_control -d "$backend_pid" >/dev/null
dump=$(ls "$tmp"/callgrind.out.* | head -1)
total=$(callgrind_annotate "$dump" 2>/dev/null | awk '/PROGRAM TOTALS/ { gsub(",", "", $1); print $1 }')
echo "http_instructions: $count kept-alive GET / on one connection"
printf '  %-22s %12s\n' "instructions" "$total"
printf '  %-22s %12s\n' "per request" "$((total / count))"
