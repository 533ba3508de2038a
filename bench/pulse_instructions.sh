#!/bin/bash
# Instructions edge-pulse executes per heartbeat once running (all threads, start-up left out),
# counted with callgrind: the same figure on any x86_64 machine, whatever else it is doing.
#
#   bench/pulse_instructions.sh [seconds]   (default 60; needs build/bin/edge-pulse and valgrind)
set -euo pipefail
cd "$(dirname "$0")/.."
SECONDS_TO_RUN=${1:-60}
BIN=$PWD/build/bin/edge-pulse
WORK=$(mktemp -d)
PORT=$(( 20000 + RANDOM % 20000 ))
PIDS=()
cleanup() { for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; [ -n "${KEEP:-}" ] || rm -rf "$WORK"; }
trap cleanup EXIT

mkdir -p "$WORK/root/device.config" "$WORK/root/device.logs"
echo "{\"assetcode\":\"bench\",\"projectcode\":\"bench\",\"mqtturl\":\"127.0.0.1:$PORT\"}" > "$WORK/root/device.config/config.json"
printf 'listener %s 127.0.0.1\nallow_anonymous true\nuser %s\n' "$PORT" "$(id -un)" > "$WORK/m.conf"
mosquitto -c "$WORK/m.conf" 2>/dev/null &
PIDS+=($!)
for _ in $(seq 50); do (exec 3<>"/dev/tcp/127.0.0.1/$PORT") 2>/dev/null && break; sleep 0.1; done
mosquitto_sub -p "$PORT" -t 'ovracloud/#' > "$WORK/received" &
PIDS+=($!)
sleep 0.5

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
