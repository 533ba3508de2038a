#!/bin/bash
# Memory of edge-commander and edge-steward after running idle (subscribed, waiting for
# requests) against a local mosquitto: private and shared pages from /proc/PID/smaps_rollup.
#
#   bench/idle_memory.sh [seconds]   (default 60; needs build/bin/edge-commander and edge-steward)
set -euo pipefail
cd "$(dirname "$0")/.."
SECONDS_TO_RUN=${1:-60}
source bench/common.sh

declare -A AGENT
for name in edge-commander edge-steward; do
  OVRA_ROOT=$WORK/root OVRA_APP_DIR=$WORK/apps DOCKER_HOST=unix://$WORK/no-engine.sock \
    "$PWD/build/bin/$name" -mqtt mosq >/dev/null 2>&1 &
  AGENT[$name]=$!
  PIDS+=($!)
done
sleep "$SECONDS_TO_RUN"
for name in edge-commander edge-steward; do
  pid=${AGENT[$name]}
  kill -0 "$pid" 2>/dev/null || { echo "$name ended early; see $WORK/root/device.logs" >&2; exit 1; }
  echo "memory of $name after $SECONDS_TO_RUN s (kB):"
  grep -E '^(Rss|Shared_Clean|Shared_Dirty|Private_Clean|Private_Dirty|Anonymous):' "/proc/$pid/smaps_rollup"
done
