# Shared set-up of the benchmarks: a sandbox device and a local anonymous mosquitto, and a
# cloud-side subscriber writing what arrives to $WORK/received (one line per message).
# Sourced by the bench scripts after `cd` to the repository root; sets WORK, PORT, PIDS.
WORK=$(mktemp -d)
PORT=$(( 20000 + RANDOM % 20000 ))
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  [ -n "${KEEP:-}" ] || rm -rf "$WORK"
}
trap cleanup EXIT

mkdir -p "$WORK/root/device.config" "$WORK/root/device.logs"
echo "{\"assetcode\":\"bench\",\"projectcode\":\"bench\",\"mqtturl\":\"127.0.0.1:$PORT\"}" > "$WORK/root/device.config/config.json"
printf 'listener %s 127.0.0.1\nallow_anonymous true\nuser %s\n' "$PORT" "$(id -un)" > "$WORK/m.conf"
mosquitto -c "$WORK/m.conf" 2>/dev/null &
PIDS+=($!)
for _ in $(seq 50); do (exec 3<>"/dev/tcp/127.0.0.1/$PORT") 2>/dev/null && break; sleep 0.1; done
# SUB_FORMAT: mosquitto_sub's -F output format (default: the payload).
mosquitto_sub -p "$PORT" -t 'ovracloud/#' -F "${SUB_FORMAT:-%p}" > "$WORK/received" &
PIDS+=($!)
sleep 0.5

# A stand-in systemctl in $WORK/bin for edge-watch: "systemctl show --property MainPID [--]
# UNIT..." prints one block per unit, the pid read from $UNITS/UNIT (0 when there is none).
standin_systemctl() {
  mkdir -p "$WORK/bin" "$WORK/units"
  cat > "$WORK/bin/systemctl" << 'SCRIPT'
#!/bin/dash
shift 3
[ "${1:-}" = "--" ] && shift
sep=
for unit; do
  pid=0
  [ -r "$UNITS/$unit" ] && read -r pid < "$UNITS/$unit"
  printf '%sMainPID=%s\n' "$sep" "$pid"
  sep='
'
done
SCRIPT
  chmod +x "$WORK/bin/systemctl"
}
