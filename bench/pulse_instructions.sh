#!/bin/bash
# Instructions edge-pulse executes per heartbeat once running (all threads, start-up left out),
# counted with callgrind: the same figure on any x86_64 machine, whatever else it is doing.
#
#   bench/pulse_instructions.sh [seconds]   (default 60; needs build/bin/edge-pulse and valgrind)
set -euo pipefail
cd "$(dirname "$0")/.."
SECONDS_TO_RUN=${1:-60}
BIN=$PWD/build/bin/edge-pulse
source bench/common.sh

OVRA_ROOT=$WORK/root valgrind --tool=callgrind --instr-atstart=no --callgrind-out-file="$WORK/cg.%p" \
  "$BIN" -mqtt mosq 2>"$WORK/valgrind.log" &
PULSE=$!
PIDS+=($PULSE)
for _ in $(seq 300); do [ -s "$WORK/received" ] && break; sleep 0.05; done
callgrind_control -i on "$PULSE" >/dev/null
beats0=$(wc -l < "$WORK/received")
sleep "$SECONDS_TO_RUN"
beats1=$(wc -l < "$WORK/received")
callgrind_control -d "$PULSE" >/dev/null
sleep 1
total=$(cat "$WORK"/cg.* | awk '/^summary:/ { s += $2 } END { print s }')
beats=$((beats1 - beats0))
echo "over $SECONDS_TO_RUN s: $beats heartbeats, $total instructions in all threads, $((total / beats)) per heartbeat"
