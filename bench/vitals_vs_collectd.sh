#!/bin/bash
# CPU per report cycle and private memory of edge-vitals, side by side in one run with collectd 5
# (Debian's collectd-core; plugins cpu, memory, df, interface and processes with per-process
# detail, 2 s interval, values written as CSV), on the same machine at the same time.
#
#   bench/vitals_vs_collectd.sh [seconds]   (default 120; 600 for the ten-minute memory figure;
#                                            needs build/bin/edge-vitals and collectd-core)
#
# CPU is the time on CPU of all threads (schedstat), counted from the first health message on,
# so that start-up is left out; waiting (the one-second CPU sample, the sleep) costs nothing.
set -euo pipefail
cd "$(dirname "$0")/.."
SECONDS_TO_RUN=${1:-120}
BIN=$PWD/build/bin/edge-vitals
command -v collectd >/dev/null || { echo "collectd is missing: apt-get install collectd-core" >&2; exit 2; }
source bench/common.sh

mkdir -p "$WORK/inspector" "$WORK/collectd"
cat > "$WORK/collectd/collectd.conf" <<CONF
Interval 2
BaseDir "$WORK/collectd"
PIDFile "$WORK/collectd/collectd.pid"
PluginDir "/usr/lib/collectd"
TypesDB "/usr/share/collectd/types.db"
LoadPlugin cpu
LoadPlugin memory
LoadPlugin df
LoadPlugin interface
LoadPlugin processes
LoadPlugin csv
<Plugin processes>
  CollectFileDescriptor true
  CollectContextSwitch true
  ProcessMatch "all" ".*"
</Plugin>
<Plugin csv>
  DataDir "$WORK/collectd/csv"
</Plugin>
CONF

collectd -f -C "$WORK/collectd/collectd.conf" > "$WORK/collectd/log" 2>&1 &
COLLECTD=$!
PIDS+=($COLLECTD)
OVRA_ROOT=$WORK/root OVRA_INSPECTOR_DIR=$WORK/inspector "$BIN" -mqtt mosq &
VITALS=$!
PIDS+=($VITALS)
for _ in $(seq 500); do [ -s "$WORK/received" ] && break; sleep 0.01; done
[ -s "$WORK/received" ] || { echo "no health message from edge-vitals" >&2; exit 1; }

cpu_ns() { cat /proc/"$1"/task/*/schedstat | awk '{ s += $1 } END { printf "%.0f", s }'; }
# Private memory: the pages only this process has written (Private_Dirty, here all anonymous).
# Private_Clean, library pages no other process happens to map, is shown at the end apart.
private_kb() { awk '/^Private_Dirty:/ { print $2 }' "/proc/$1/smaps_rollup"; }

# One row per tenth of the run, then the whole run.
step=$((SECONDS_TO_RUN / 10))
v_start=$(cpu_ns $VITALS); c_start=$(cpu_ns $COLLECTD); n_start=$(wc -l < "$WORK/received")
v0=$v_start; c0=$c_start; n0=$n_start
printf "%8s  %22s  %24s  %22s\n" "at (s)" "edge-vitals ms/cycle" "collectd ms/interval" "edge-vitals private kB"
for i in $(seq 10); do
  sleep "$step"
  v1=$(cpu_ns $VITALS); c1=$(cpu_ns $COLLECTD); n1=$(wc -l < "$WORK/received")
  awk -v t=$((i * step)) -v v=$((v1 - v0)) -v c=$((c1 - c0)) -v n=$((n1 - n0)) -v s="$step" -v m="$(private_kb $VITALS)" \
    'BEGIN { printf "%8d  %22.2f  %24.2f  %22d\n", t, v / 1e6 / n, c / 1e6 / (s / 2), m }'
  v0=$v1; c0=$c1; n0=$n1
done
awk -v v=$((v0 - v_start)) -v c=$((c0 - c_start)) -v n=$((n0 - n_start)) -v s=$((step * 10)) 'BEGIN {
  vm = v / 1e6 / n; cm = c / 1e6 / (s / 2)
  printf "whole run (%d s, %d cycles): edge-vitals %.2f ms per cycle, collectd %.2f ms per interval, ratio %.2f\n", s, n, vm, cm, vm / cm
}'
echo "memory of edge-vitals (kB):"
grep -E '^(Rss|Shared_Clean|Shared_Dirty|Private_Clean|Private_Dirty|Anonymous):' "/proc/$VITALS/smaps_rollup"
echo "memory of collectd (kB):"
grep -E '^(Rss|Private_Clean|Private_Dirty|Anonymous):' "/proc/$COLLECTD/smaps_rollup"
