# Starting and stopping one edge-commander in the sandbox of bench/common.sh, and its peak
# resident memory. Sourced after common.sh; BIN names the directory of the programs.
AGENT=
start_agent() {
  OVRA_ROOT=$WORK/root OVRA_APP_DIR=$WORK/apps DOCKER_HOST=unix://$WORK/no-engine.sock \
    "$BIN/edge-commander" -mqtt mosq >/dev/null 2>&1 &
  AGENT=$!
  PIDS+=("$AGENT")
  # Subscribed once a small command is answered: sent again until one is.
  mosquitto_sub -p "$PORT" -t ovracloud/bench/bench/tavik/control/response -C 1 -W 20 >/dev/null &
  local sub=$!
  sleep 0.2
  while kill -0 "$sub" 2>/dev/null; do
    mosquitto_pub -p "$PORT" -t ovracloud/bench/bench/tavik/control/request \
      -m '{"cmdType":"bash","requestId":"ready","cmdInfo":{"cmd":"true"}}'
    sleep 0.2
  done
  wait "$sub" || { echo "edge-commander did not answer; see $WORK/root/device.logs" >&2; return 1; }
  sleep 0.3  # answers to probes sent meanwhile
}
stop_agent() {
  kill -INT "$AGENT" 2>/dev/null || true
  wait "$AGENT" 2>/dev/null || true
  rm -f "$WORK/root/device.logs/edge-commander.log"
}
# VmHWM of the agent in kB.
peak_kb() {
  awk '/^VmHWM:/ { print $2 }' "/proc/$AGENT/status"
}
# Sends the request and waits up to 60 s for N answers, which are left in $WORK/answers.
send_and_wait() {
  local n=$1 request=$2
  mosquitto_sub -p "$PORT" -t ovracloud/bench/bench/tavik/control/response -C "$n" -W 60 > "$WORK/answers" &
  local sub=$!
  sleep 0.3
  mosquitto_pub -p "$PORT" -t ovracloud/bench/bench/tavik/control/request -m "$request"
  wait "$sub" || echo "fewer than $n answers; see $WORK/root/device.logs" >&2
}
