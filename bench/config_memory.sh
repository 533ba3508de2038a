#!/bin/bash
# Peak memory of edge-commander answering a configuration request for an application whose
# JSON files are the worst case at the limits: a "configFix" on one of them, which rewrites it
# and then answers every JSON file of the application. One fresh agent per shape of file; the
# figure is its VmHWM (peak resident memory) from /proc/PID/status after both answers arrived.
#
#   bench/config_memory.sh [KIB]   (KIB: the bytes of JSON files in all, default 256, the limit;
#                                   needs build/bin/edge-commander, or BIN=DIR; SHAPES and FILES
#                                   narrow the runs, e.g. SHAPES=numbers FILES=1)
# Exits 1 when a peak is over 64 MiB (TARGET_KB).
set -euo pipefail
cd "$(dirname "$0")/.."
KIB=${1:-256}
TARGET_KB=${TARGET_KB:-65536}
BIN=${BIN:-$PWD/build/bin}
source bench/common.sh
source bench/agent_peak.sh

# Files of KIB KiB in all, in FILES files of one shape: python writes the worst case of each
# kind of content for decoding (small values, empty containers, short keys) and for the answer
# (text escaped six times its size, numbers written out in full).
make_app() {  # shape files
  local dir=$WORK/apps/bench_1
  rm -rf "$dir"; mkdir -p "$dir"
  python3 - "$dir" "$1" "$2" "$KIB" <<'PY'
import sys
d, shape, files, kib = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
size = kib * 1024 // files
def fill(head, item, sep, tail):
    n = max(0, (size - len(head) - len(tail) + len(sep)) // (len(item) + len(sep)))
    return head + sep.join([item] * n) + tail
for f in range(files):
    if shape == "numbers":   text = fill('{"a":[', "0", ",", "]}")
    elif shape == "arrays":  text = fill('{"a":[', "[]", ",", "]}")
    elif shape == "strings": text = fill('{"a":[', '""', ",", "]}")
    elif shape == "keys":
        keys, n, length = [], 0, 2
        while length + 12 < size:
            keys.append('"%x":0' % n); length += len(keys[-1]) + 1; n += 1
        text = "{" + ",".join(keys) + "}"
    elif shape == "escapes": text = fill('{"a":"', "<", "", '"}')
    elif shape == "exponents": text = fill('{"a":[', "1e20", ",", "]}")
    elif shape == "nested":  text = '{"a":' + "[" * 990 + ",".join(["0"] * ((size - 1990) // 2)) + "]" * 990 + "}"
    open("%s/f%d.json" % (d, f), "w").write(text)
PY
}

printf '%-10s %6s %14s %12s\n' shape files "peak (kB)" "answer (kB)"
over=0
for shape in ${SHAPES:-numbers arrays strings keys escapes exponents nested}; do
  for files in ${FILES:-1 4}; do
    make_app "$shape" "$files"
    start_agent
    send_and_wait 2 '{"cmdType":"config","subCmdType":"configFix","requestId":"b1","cmdInfo":{"appName":"bench","appId":"1","fileName":"f0.json","parameter":{"zz":1}}}'
    peak=$(peak_kb)
    printf '%-10s %6s %14s %12s\n' "$shape" "$files" "$peak" "$(( $(wc -c < "$WORK/answers") / 1024 ))"
    [ "$peak" -le "$TARGET_KB" ] || over=1
    stop_agent
  done
done
[ "$over" = 0 ] || { echo "a peak is over $TARGET_KB kB" >&2; exit 1; }
