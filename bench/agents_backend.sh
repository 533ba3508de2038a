#!/bin/bash
# bench/agents_idle.sh with a back-end address set, as the package sets one: OVRA_API_URL points
# at a loopback server that takes every request with 200 OK, so edge-vitals reports its
# addresses on its first cycle (the count of requests it received is printed at the end).
#
#   bench/agents_backend.sh [seconds]   (as bench/agents_idle.sh, BIN too)
set -euo pipefail
cd "$(dirname "$0")/.."
STUB=$(mktemp -d)
trap 'kill "$SERVER" 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$STUB"' EXIT
python3 - "$STUB/port" "$STUB/requests" <<'PY' &
import http.server, sys

class Backend(http.server.BaseHTTPRequestHandler):
    def answer(self):
        self.rfile.read(int(self.headers.get("Content-Length") or 0))
        with open(sys.argv[2], "a") as log:
            log.write(f"{self.command} {self.path}\n")
        self.send_response(200)
        self.send_header("Content-Length", "2")
        self.end_headers()
        self.wfile.write(b"{}")
    do_GET = do_PUT = do_POST = answer

    def log_message(self, *args):
        pass

server = http.server.HTTPServer(("127.0.0.1", 0), Backend)
with open(sys.argv[1], "w") as f:
    f.write(str(server.server_address[1]))
server.serve_forever()
PY
SERVER=$!
for _ in $(seq 50); do [ -s "$STUB/port" ] && break; sleep 0.1; done
OVRA_API_URL="http://127.0.0.1:$(cat "$STUB/port")" bench/agents_idle.sh "$@"
echo "back-end requests: $(cat "$STUB/requests" 2>/dev/null | wc -l) ($(sort -u "$STUB/requests" 2>/dev/null | tr '\n' ' '))"
