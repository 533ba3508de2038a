#!/bin/bash
# Peak memory of edge-commander receiving one large request: an envelope just under the request
# size limit, a "bash" command `true` carrying an extra member of one of four shapes (a long
# text; an array of zeros, the most values per byte; arrays nested as deep as the decoder takes,
# 1000 levels with the envelope's two, side by side; an object of many small members), and one
# text of 60 MB. One fresh agent per request; each request is followed by a small command, and
# the figure is the agent's VmHWM (peak resident memory, /proc/PID/status) once that one is
# answered, whether the large one was answered or dropped. Then the decoding cost of an
# envelope of the limit's size (build/bin/request_decode).
#
#   bench/request_memory.sh [MB]   (MB: the large request, default 60; BIN=DIR for another build,
#                                   OVRA_REQUEST_MAX_KIB as the agent reads it, default 1024;
#                                   SHAPES="text zeros deep keys" for fewer;
#                                   DECODE=PROGRAM for request_decode of another build, RUNS)
set -euo pipefail
cd "$(dirname "$0")/.."
BIG_MB=${1:-60}
BIN=${BIN:-$PWD/build/bin}
LIMIT_KIB=${OVRA_REQUEST_MAX_KIB:-1024}
source bench/common.sh
source bench/agent_peak.sh

# A bash envelope of the given bytes whose extra member is a long text ("xx..."), an array of
# zeros, arrays nested to the deepest level taken, or an object of members "kN":0:
# {"cmdType":"bash",...,"cmdInfo":{"cmd":"true","pad":...}}
make_request() {  # file bytes text|zeros|deep|keys
  python3 - "$1" "$2" "$3" <<'PY'
import sys
path, size, shape = sys.argv[1], int(sys.argv[2]), sys.argv[3]
head = '{"cmdType":"bash","requestId":"big","cmdInfo":{"cmd":"true","pad":'
room = size - len(head) - 2
def fill(open_, items, close):  # as many items as fit in room, comma-separated
    out, used = [], len(open_) + len(close)
    for item in items:
        if used + len(item) + (1 if out else 0) > room: break
        used += len(item) + (1 if out else 0)
        out.append(item)
    return open_ + ",".join(out) + close
if shape == "text":
    pad = '"' + "x" * (room - 2) + '"'
elif shape == "zeros":
    pad = "[" + ",".join(["0"] * ((room - 1) // 2)) + "]"
elif shape == "deep":  # the envelope, cmdInfo and pad take 3 of the 1000 levels
    item = "[" * 997 + "]" * 997
    pad = fill("[", iter(lambda: item, None), "]")
else:
    pad = fill("{", ('"k%d":0' % i for i in range(room)), "}")
open(path, "w").write(head + pad + "}}")
PY
}

printf '%-28s %12s %14s %10s\n' request bytes "peak (kB)" answered
under=$(( LIMIT_KIB * 1024 - 64 ))
runs=()
for shape in ${SHAPES:-text zeros deep keys}; do runs+=("$under $shape"); done
runs+=("$(( BIG_MB * 1000 * 1000 )) text")
for run in "${runs[@]}"; do
  read -r bytes shape <<< "$run"
  make_request "$WORK/request" "$bytes" "$shape"
  bytes=$(stat -c %s "$WORK/request")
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
