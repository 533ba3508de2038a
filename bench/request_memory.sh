#!/bin/bash
# Peak memory of edge-commander receiving one large request: an envelope just under the request
# size limit (a "bash" command `true` carrying an extra member, so it is a valid command: a long
# text, then an array of zeros, the costliest to decode) and one of 60 MB. One fresh agent per request; each request is followed by a small command,
# and the figure is the agent's VmHWM (peak resident memory, /proc/PID/status) once that one is
# answered, whether the large one was answered or dropped. Then the decoding cost of an
# envelope of the limit's size (build/bin/request_decode).
#
#   bench/request_memory.sh [MB]   (MB: the large request, default 60; BIN=DIR for another build,
#                                   OVRA_REQUEST_MAX_KIB as the agent reads it, default 1024;
#                                   DECODE=PROGRAM for request_decode of another build, RUNS)
set -euo pipefail
cd "$(dirname "$0")/.."
BIG_MB=${1:-60}
BIN=${BIN:-$PWD/build/bin}
LIMIT_KIB=${OVRA_REQUEST_MAX_KIB:-1024}
source bench/common.sh
source bench/agent_peak.sh

# A bash envelope of the given bytes whose extra member is a long text ("xx...") or, costlier
# to decode, an array of zeros: {"cmdType":"bash",...,"cmdInfo":{"cmd":"true","pad":...}}
make_request() {  # file bytes text|zeros
  python3 - "$1" "$2" "$3" <<'PY'
import sys
path, size, shape = sys.argv[1], int(sys.argv[2]), sys.argv[3]
head = '{"cmdType":"bash","requestId":"big","cmdInfo":{"cmd":"true","pad":'
room = size - len(head) - 2
pad = '"' + "x" * (room - 2) + '"' if shape == "text" else "[" + ",".join(["0"] * ((room - 1) // 2)) + "]"
open(path, "w").write(head + pad + "}}")
PY
}

printf '%-28s %12s %14s %10s\n' request bytes "peak (kB)" answered
under=$(( LIMIT_KIB * 1024 - 64 ))
for run in "$under text" "$under zeros" "$(( BIG_MB * 1000 * 1000 )) text"; do
  read -r bytes shape <<< "$run"
  make_request "$WORK/request" "$bytes" "$shape"
  start_agent
  idle=$(peak_kb)
  mosquitto_sub -p "$PORT" -t ovracloud/bench/bench/tavik/control/response -W 120 > "$WORK/answers" &
  sub=$!
  sleep 0.3
  mosquitto_pub -p "$PORT" -t ovracloud/bench/bench/tavik/control/request -f "$WORK/request"
  mosquitto_pub -p "$PORT" -t ovracloud/bench/bench/tavik/control/request \
    -m '{"cmdType":"bash","requestId":"after","cmdInfo":{"cmd":"true"}}'
  for _ in $(seq 1200); do grep -qs '"requestId":"after"' "$WORK/answers" && break; sleep 0.1; done
  kill "$sub" 2>/dev/null || true
  answered=no; grep -qs '"requestId":"big"' "$WORK/answers" && answered=yes
  printf '%-28s %12s %14s %10s\n' "bash, member of $shape" "$bytes" "$(peak_kb)" "$answered"
  stop_agent
done
echo "(agent idle before a request: $idle kB)"
echo
decode=${DECODE:-$BIN/request_decode}
if [ -x "$decode" ]; then "$decode" "$LIMIT_KIB" "${RUNS:-20}"; else echo "no $decode: decoding cost left out"; fi
