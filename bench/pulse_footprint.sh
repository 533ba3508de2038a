#!/bin/bash
# Footprint of edge-pulse against a local mosquitto: time to the first heartbeat, resident
# memory split into private (anonymous) and shared after running, and CPU time per heartbeat.
#
#   bench/pulse_footprint.sh [seconds]   (default 60; needs build/bin/edge-pulse)
set -euo pipefail
cd "$(dirname "$0")/.."
SECONDS_TO_RUN=${1:-60}
BIN=$PWD/build/bin/edge-pulse
SUB_FORMAT=%U  # receive time in seconds since the epoch, with nanoseconds
source bench/common.sh

start=$(date +%s.%N)
OVRA_ROOT=$WORK/root "$BIN" -mqtt mosq &
PULSE=$!
PIDS+=($PULSE)
for _ in $(seq 200); do [ -s "$WORK/received" ] && break; sleep 0.01; done
first=$(head -1 "$WORK/received")

# CPU time of all threads in nanoseconds (schedstat), counted from just after the first heartbeat
# so that start-up is left out.
cpu_ns() { cat /proc/"$PULSE"/task/*/schedstat | awk '{ s += $1 } END { printf "%.0f", s }'; }
main_ns() { awk '{ printf "%.0f", $1 }' /proc/"$PULSE"/schedstat; }
cpu0=$(cpu_ns)
main0=$(main_ns)
beats0=$(wc -l < "$WORK/received")
sleep "$SECONDS_TO_RUN"
cpu1=$(cpu_ns)
main1=$(main_ns)
beats1=$(wc -l < "$WORK/received")
awk -v s="$start" -v f="$first" 'BEGIN { printf "first heartbeat after start: %.1f ms\n", (f - s) * 1000 }'
awk '/^(Rss|Pss|Shared_Clean|Shared_Dirty|Private_Clean|Private_Dirty|Anonymous):/ { printf "%-14s %6d kB\n", $1, $2 }' \
  "/proc/$PULSE/smaps_rollup"
awk -v c0="$cpu0" -v c1="$cpu1" -v n="$((beats1 - beats0))" -v secs="$SECONDS_TO_RUN" \
  'BEGIN { printf "over %d s after the first: %d heartbeats, CPU %.3f ms in all, %.3f ms per heartbeat\n", secs, n, (c1 - c0) / 1e6, (c1 - c0) / 1e6 / n }'
awk -v c0="$main0" -v c1="$main1" -v n="$((beats1 - beats0))" \
  'BEGIN { printf "  of which the heartbeat loop (main thread): %.3f ms per heartbeat; the rest is the MQTT library'"'"'s threads\n", (c1 - c0) / 1e6 / n }'
