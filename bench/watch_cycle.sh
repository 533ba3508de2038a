#!/bin/bash
# CPU per monitoring cycle and private memory of edge-watch with 20 applications, each a parent
# and a child, side by side in one run with the per-application design: one `systemctl show`
# and one `sh -c "ps -eo ppid,pid | grep PID | awk '{print $2}'"` per application and cycle.
#
#   bench/watch_cycle.sh [seconds]   (default 180; needs build/bin/edge-watch, or BUILD=dir for
#                                     DIR/bin/edge-watch; no systemd: a stand-in systemctl on PATH)
#
# Both sides ask the same stand-in systemctl, a dash script that answers one "MainPID=N" block per
# unit from files, with shell built-ins only. CPU counts child programs: for edge-watch the on-CPU
# time of all its threads (schedstat) plus the time of its reaped children (cutime and cstime of
# /proc/PID/stat), from the first report on; for the per-application design the user and system
# time of a bash running one cycle, its children included (`times`). That design's getProc, a walk
# of the whole process table per application, is left out, so its figure is a lower bound.
set -euo pipefail
cd "$(dirname "$0")/.."
SECONDS_TO_RUN=${1:-180}
APPS=20
BIN=$PWD/${BUILD:-build}/bin/edge-watch
[ -x "$BIN" ] || { echo "$BIN is missing: build the edge-watch target" >&2; exit 2; }
source bench/common.sh

mkdir -p "$WORK/app"
standin_systemctl
export UNITS=$WORK/units PATH=$WORK/bin:$PATH

# The applications: each unit's main process is a shell with a child, which it ends when ended.
UNIT_NAMES=()
for i in $(seq -w "$APPS"); do
  sh -c 'sleep 100000 & child=$!; trap "kill $child; exit" TERM; wait' &
  PIDS+=($!)
  echo $! > "$WORK/units/app$i.service"
  mkdir "$WORK/app/app${i}_$i"
  UNIT_NAMES+=("app$i.service")
done

# One cycle of the per-application design, as its own bash so that `times` counts it alone.
cat > "$WORK/per_app_cycle.sh" <<'SCRIPT'
for unit in "$@"; do
  out=$(systemctl show --property MainPID "$unit")
  pid=${out##*=}
  sh -c "ps -eo ppid,pid | grep $pid | awk '{print \$2}'" > /dev/null
done
times
SCRIPT
# Milliseconds of user and system time of that bash and its children.
per_app_ms() {
  bash "$WORK/per_app_cycle.sh" "${UNIT_NAMES[@]}" |
    awk '{ for (i = 1; i <= NF; i++) { split($i, t, /[ms]/); s += t[1] * 60 + t[2] } } END { printf "%.3f", s * 1000 }'
}

OVRA_ROOT=$WORK/root OVRA_APP_DIR=$WORK/app "$BIN" -mqtt mosq &
WATCH=$!
PIDS+=($WATCH)
for _ in $(seq 500); do [ -s "$WORK/received" ] && break; sleep 0.01; done
[ -s "$WORK/received" ] || { echo "no report from edge-watch" >&2; exit 1; }
grep -q "\"pid\":$(cat "$WORK/units/app01.service")}" "$WORK/received" ||
  { echo "the first report lacks app01's main process: $(head -1 "$WORK/received")" >&2; exit 1; }

TICK_NS=$((1000000000 / $(getconf CLK_TCK)))
# Nanoseconds on CPU, in three parts: the main thread (the cycle), the other threads (the MQTT
# library's), and the reaped children (cutime + cstime, in clock ticks).
cpu_parts() {
  local main rest
  main=$(awk '{ printf "%.0f", $1 }' "/proc/$1/task/$1/schedstat")
  rest=$(cat /proc/"$1"/task/*/schedstat | awk -v m="$main" '{ s += $1 } END { printf "%.0f", s - m }')
  awk -v m="$main" -v r="$rest" -v tick="$TICK_NS" '{ printf "%s %s %.0f", m, r, ($16 + $17) * tick }' "/proc/$1/stat"
}
cpu_ns() { cpu_parts "$1" | awk '{ printf "%.0f", $1 + $2 + $3 }'; }
private_kb() { awk '/^Private_Dirty:/ { print $2 }' "/proc/$1/smaps_rollup"; }

# Ten rows: edge-watch's cycles during a tenth of the run, then one per-application cycle (its
# second or so is added to the run's length).
step=$((SECONDS_TO_RUN / 10))
parts_start=$(cpu_parts $WATCH); w_start=$(cpu_ns $WATCH); n_start=$(wc -l < "$WORK/received")
w0=$w_start; n0=$n_start; b_sum=0; t_start=$SECONDS
printf "%8s  %24s  %30s  %22s\n" "at (s)" "edge-watch ms/cycle" "per-application ms/cycle" "edge-watch private kB"
for i in $(seq 10); do
  sleep "$step"
  b=$(per_app_ms)
  b_sum=$(awk -v s="$b_sum" -v b="$b" 'BEGIN { printf "%.3f", s + b }')
  w1=$(cpu_ns $WATCH); n1=$(wc -l < "$WORK/received")
  awk -v t=$((SECONDS - t_start)) -v w=$((w1 - w0)) -v n=$((n1 - n0)) -v b="$b" -v m="$(private_kb $WATCH)" \
    'BEGIN { printf "%8d  %24.2f  %30.2f  %22d\n", t, w / 1e6 / n, b, m }'
  w0=$w1; n0=$n1
done
awk -v w=$((w0 - w_start)) -v n=$((n0 - n_start)) -v b="$b_sum" -v s=$((SECONDS - t_start)) -v apps="$APPS" 'BEGIN {
  wm = w / 1e6 / n; bm = b / 10
  printf "whole run (%d s, %d cycles, %d applications): edge-watch %.2f ms per cycle, per-application design %.2f ms per cycle (%.2f ms per application), ratio %.4f (1/%.0f)\n", s, n, apps, wm, bm, bm / apps, wm / bm, bm / wm
}'
read -r m0 r0 c0 <<< "$parts_start"
read -r m1 r1 c1 <<< "$(cpu_parts $WATCH)"
awk -v m=$((m1 - m0)) -v r=$((r1 - r0)) -v c=$((c1 - c0)) -v n=$((n0 - n_start)) 'BEGIN {
  printf "edge-watch per cycle: main thread %.2f ms, MQTT library threads %.2f ms, child programs %.2f ms\n", m / 1e6 / n, r / 1e6 / n, c / 1e6 / n
}'
echo "memory of edge-watch (kB):"
grep -E '^(Rss|Shared_Clean|Shared_Dirty|Private_Clean|Private_Dirty|Anonymous):' "/proc/$WATCH/smaps_rollup"
