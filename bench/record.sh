#!/bin/bash
# The performance record: every agent measured on this machine in one go, printed as the
# markdown table kept in docs/performance.md.
#
#   bench/record.sh [seconds]   (default 600: memory "after 10 minutes")
#
# Needs the native build with tests and benchmarks (build/, as scripts/test.sh makes it),
# mosquitto, and collectd-core for the edge-vitals peer (installed here when missing and root).
# The four long runs go side by side for SECONDS (CPU figures are on-CPU time of the processes,
# which other load hardly changes; each side-by-side peer runs in the same run as its agent),
# then the command round trip runs alone, since it measures waiting time.
# Raw outputs stay in $OUT (default: a new directory under /tmp) for a closer look.
set -euo pipefail
cd "$(dirname "$0")/.."
SECONDS_TO_RUN=${1:-600}
OUT=${OUT:-$(mktemp -d /tmp/edge-record.XXXXXX)}
mkdir -p "$OUT"

for bin in edge-pulse edge-vitals edge-watch edge-commander edge-steward commander_roundtrip; do
  [ -x "build/bin/$bin" ] || { echo "build/bin/$bin is missing: run scripts/test.sh (or build all targets) first" >&2; exit 2; }
done
if ! command -v collectd >/dev/null; then
  [ "$(id -u)" -eq 0 ] || { echo "collectd is missing: apt-get install collectd-core" >&2; exit 2; }
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends collectd-core >/dev/null
fi

echo "running the agents for $SECONDS_TO_RUN s (outputs in $OUT) ..." >&2
bash bench/pulse_footprint.sh "$SECONDS_TO_RUN" > "$OUT/pulse.txt" 2>&1 &
p1=$!
bash bench/vitals_vs_collectd.sh "$SECONDS_TO_RUN" > "$OUT/vitals.txt" 2>&1 &
p2=$!
bash bench/watch_cycle.sh "$SECONDS_TO_RUN" > "$OUT/watch.txt" 2>&1 &
p3=$!
bash bench/idle_memory.sh "$SECONDS_TO_RUN" > "$OUT/idle.txt" 2>&1 &
p4=$!
bash bench/agents_idle.sh "$SECONDS_TO_RUN" > "$OUT/agents.txt" 2>&1 &
p5=$!
failed=0
for p in $p1 $p2 $p3 $p4 $p5; do wait "$p" || failed=1; done
[ "$failed" -eq 0 ] || { echo "a run failed; see $OUT" >&2; exit 1; }
echo "command round trip ..." >&2
build/bin/commander_roundtrip 300 2000 3 > "$OUT/commander.txt" 2>&1

# kB of a smaps field in the memory block of one program's output ("memory of NAME ... (kB):").
field() {  # file, program, field
  awk -v prog="$2" -v f="$3:" '
    /^memory of / { inside = index($0, "memory of " prog) == 1 }
    inside && $1 == f { print $2; exit }' "$1"
}
# pulse_footprint.sh prints its smaps fields without a heading.
pulse_field() { awk -v f="$1:" '$1 == f { print $2; exit }' "$OUT/pulse.txt"; }
mem_row() {  # name, private kB, shared kB, private file-backed kB
  printf '| %s | private memory after %d s | %s kB (shared %s kB, private library pages %s kB) |\n' "$1" "$SECONDS_TO_RUN" "$2" "$3" "$4"
}
shared() { echo $(($1 + $2)); }

cpu_model=$(awk -F': ' '/^model name/ { print $2; exit }' /proc/cpuinfo)
echo "Measured on $(date -u +%Y-%m-%d): $(uname -m), $(nproc) cores (${cpu_model:-unknown CPU}), $(awk '/MemTotal/ { printf "%.0f GiB", $2 / 1048576 }' /proc/meminfo), Linux $(uname -r), $(. /etc/os-release && echo "$PRETTY_NAME"); \`bench/record.sh $SECONDS_TO_RUN\`."
echo
echo "| agent | figure | measured |"
echo "|---|---|---|"
mem_row edge-pulse "$(pulse_field Private_Dirty)" "$(shared "$(pulse_field Shared_Clean)" "$(pulse_field Shared_Dirty)")" "$(pulse_field Private_Clean)"
sed -n 's/^over \([0-9]*\) s after the first: \([0-9]*\) heartbeats, .*, \([0-9.]*\) ms per heartbeat$/| edge-pulse | CPU per heartbeat, all threads | \3 ms (\2 heartbeats in \1 s) |/p' "$OUT/pulse.txt"
mem_row edge-vitals "$(field "$OUT/vitals.txt" edge-vitals Private_Dirty)" \
  "$(shared "$(field "$OUT/vitals.txt" edge-vitals Shared_Clean)" "$(field "$OUT/vitals.txt" edge-vitals Shared_Dirty)")" \
  "$(field "$OUT/vitals.txt" edge-vitals Private_Clean)"
sed -n 's/^whole run (\([0-9]*\) s, \([0-9]*\) cycles): edge-vitals \([0-9.]*\) ms per cycle, collectd \([0-9.]*\) ms per interval, ratio \([0-9.]*\)$/| edge-vitals | CPU per report cycle, beside collectd 5 (same samplers, 2 s interval) | \3 ms against collectd'"'"'s \4 ms: ratio \5 (\2 cycles) |/p' "$OUT/vitals.txt"
mem_row edge-watch "$(field "$OUT/watch.txt" edge-watch Private_Dirty)" \
  "$(shared "$(field "$OUT/watch.txt" edge-watch Shared_Clean)" "$(field "$OUT/watch.txt" edge-watch Shared_Dirty)")" \
  "$(field "$OUT/watch.txt" edge-watch Private_Clean)"
sed -n 's/^whole run (\([0-9]*\) s, \([0-9]*\) cycles, \([0-9]*\) applications): edge-watch \([0-9.]*\) ms per cycle, per-application design \([0-9.]*\) ms per cycle .*, ratio \([0-9.]*\) (\(1\/[0-9]*\))$/| edge-watch | CPU per cycle with \3 applications, beside the per-application lookup design | \4 ms against \5 ms: ratio \6 = \7 (\2 cycles) |/p' "$OUT/watch.txt"
for name in edge-commander edge-steward; do
  mem_row "$name" "$(field "$OUT/idle.txt" "$name" Private_Dirty)" \
    "$(shared "$(field "$OUT/idle.txt" "$name" Shared_Clean)" "$(field "$OUT/idle.txt" "$name" Shared_Dirty)")" \
    "$(field "$OUT/idle.txt" "$name" Private_Clean)"
done
sed -n 's/^one at a time: \([0-9]*\) commands, round trip median \([0-9.]*\) ms, p90 \([0-9.]*\) ms, p99 \([0-9.]*\) ms$/| edge-commander | command round trip ("bash" `true`, one at a time) | median \2 ms, p90 \3 ms, p99 \4 ms (\1 commands) |/p' "$OUT/commander.txt"
awk '/^batch / { n++; split($0, a, ": "); rate = a[3]; sub(/ commands\/s.*/, "", rate); rates = rates (n > 1 ? ", " : "") rate
                 match($0, /[0-9]+ answered/); ans = ans (n > 1 ? ", " : "") substr($0, RSTART, RLENGTH - 9)
                 mem = $0; sub(/.*private memory /, "", mem) }
     END { if (n) printf "| edge-commander | back-to-back throughput, %d batches of 2000 | %s commands/s; answered %s of 2000; private memory %s after them |\n", n, rates, ans, mem }' "$OUT/commander.txt"
sed -n 's/^idle \([a-z-]*\): \([0-9]*\) threads, CPU \([0-9.]*\) ms per minute, \([0-9.]*\) voluntary wake-ups per minute, PSS \([0-9]*\) kB, private \([0-9]*\) kB$/| \1 | all five running: threads; CPU per minute; voluntary wake-ups per minute; PSS | \2 threads; \3 ms; \4; \5 kB |/p' "$OUT/agents.txt"
sed -n 's/^five agents'"'"' PSS: \([0-9]*\) kB$/| all five | total PSS, side by side | \1 kB |/p' "$OUT/agents.txt"
