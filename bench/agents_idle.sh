#!/bin/bash
# The five agents side by side against a local mosquitto, with nothing to do but their own
# cycles: per agent its threads, CPU time per minute, voluntary wake-ups per minute (all
# threads' voluntary_ctxt_switches), PSS and private memory; and the five agents' total PSS and,
# as root, the memory they hold together (bench/distinct_pages.py).
# edge-commander and edge-steward are idle (subscribed, no requests); edge-pulse, edge-vitals
# and edge-watch (no applications deployed) run their cycles.
#
#   bench/agents_idle.sh [seconds]   (default 60; needs the five agents in build/bin, or in the
#                                     directory BIN names, such as another build's bin/)
set -euo pipefail
cd "$(dirname "$0")/.."
SECONDS_TO_RUN=${1:-60}
BIN=$(realpath "${BIN:-build/bin}")
source bench/common.sh
AGENTS=(edge-commander edge-steward edge-pulse edge-vitals edge-watch)

mkdir -p "$WORK/apps" "$WORK/inspector"
declare -A PID
for name in "${AGENTS[@]}"; do
  OVRA_ROOT=$WORK/root OVRA_APP_DIR=$WORK/apps OVRA_INSPECTOR_DIR=$WORK/inspector \
    DOCKER_HOST=unix://$WORK/no-engine.sock "$BIN/$name" -mqtt mosq >/dev/null 2>&1 &
  PID[$name]=$!
  PIDS+=($!)
done
sleep 5  # start-up left out

cpu_ns() { cat /proc/"$1"/task/*/schedstat | awk '{ s += $1 } END { printf "%.0f", s }'; }
wakeups() { cat /proc/"$1"/task/*/status | awk '/^voluntary_ctxt_switches/ { s += $2 } END { print s }'; }
declare -A CPU0 WAKE0
for name in "${AGENTS[@]}"; do
  CPU0[$name]=$(cpu_ns "${PID[$name]}")
  WAKE0[$name]=$(wakeups "${PID[$name]}")
done
sleep "$SECONDS_TO_RUN"
total_pss=0
for name in "${AGENTS[@]}"; do
  pid=${PID[$name]}
  kill -0 "$pid" 2>/dev/null || { echo "$name ended early; see $WORK/root/device.logs" >&2; exit 1; }
  threads=$(ls /proc/"$pid"/task | wc -l)
  pss=$(awk '/^Pss:/ { print $2 }' /proc/"$pid"/smaps_rollup)
  private=$(awk '/^Private_Dirty:/ { print $2 }' /proc/"$pid"/smaps_rollup)
  total_pss=$((total_pss + pss))
  awk -v n="$name" -v t="$threads" -v c0="${CPU0[$name]}" -v c1="$(cpu_ns "$pid")" -v w0="${WAKE0[$name]}" \
      -v w1="$(wakeups "$pid")" -v s="$SECONDS_TO_RUN" -v pss="$pss" -v priv="$private" \
    'BEGIN { printf "idle %s: %d threads, CPU %.2f ms per minute, %.1f voluntary wake-ups per minute, PSS %d kB, private %d kB\n",
             n, t, (c1 - c0) / 1e6 * 60 / s, (w1 - w0) * 60 / s, pss, priv }'
done
echo "five agents' PSS: $total_pss kB"
# PSS splits a page with whatever else maps it; this counts each page the five map once.
if [ "$(id -u)" = 0 ] && command -v python3 >/dev/null; then
  echo "five agents' distinct pages: $(python3 bench/distinct_pages.py "${PID[@]}") kB"
fi
