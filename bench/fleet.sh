#!/bin/bash
# A fleet on one host: N sandbox devices (default 200) against one broker, and the cloud-side
# driver (build/bin/fleet_driver) that checks their heartbeats, sends them commands, moves some
# to another project, disrupts the broker and measures the reconnection; see fleet_driver.cpp.
# Every device runs edge-commander, edge-steward and edge-pulse; every tenth device also
# edge-vitals and edge-watch. Each agent runs under a loop that starts it again when it ends,
# as the service manager would; the device's stand-in systemctl (bench/fleet/bin) ends it.
#
#   bench/fleet.sh [--rabbitmq] [N]
#
# The broker comes from bench/fleet/broker-mosquitto.sh, or broker-rabbitmq.sh with --rabbitmq.
# Settings: BUILD (build directory, default build), FLEET_DIR (kept afterwards; default a
# temporary directory, removed unless KEEP is set), FLEET_COMMANDS (1000), FLEET_RATE (commands
# per second, 20), FLEET_MOVE (devices moved, 50), FLEET_IDLE (seconds of idle measurement, 60),
# FLEET_PLOT (PNG of the reconnection curve, made when gnuplot is installed).
# Exit status: the driver's (1 when an assertion failed), 2 on bad usage or a broker that is not
# installed (the RabbitMQ hook installs Debian's rabbitmq-server when run as root).
set -euo pipefail
cd "$(dirname "$0")/.."
SRC=$PWD

HOOKS=$SRC/bench/fleet/broker-mosquitto.sh
if [ "${1:-}" = "--rabbitmq" ]; then
  HOOKS=$SRC/bench/fleet/broker-rabbitmq.sh
  shift
fi
N=${1:-200}
case "$N" in '' | *[!0-9]* | 0)
  echo "usage: bench/fleet.sh [--rabbitmq] [N]" >&2
  exit 2
  ;;
esac
BIN=$(cd "${BUILD:-build}/bin" && pwd)
for p in edge-commander edge-steward edge-pulse edge-vitals edge-watch fleet_driver; do
  [ -x "$BIN/$p" ] || { echo "fleet: $BIN/$p is missing; build first" >&2; exit 2; }
done
[ -f "$HOOKS" ] || { echo "fleet: no broker hooks $HOOKS" >&2; exit 2; }
# shellcheck source=bench/fleet/broker-mosquitto.sh
source "$HOOKS"
# What the broker needs, installed or named before anything starts.
if declare -F broker_require > /dev/null; then
  broker_require || exit 2
fi

WORK=${FLEET_DIR:-$(mktemp -d /tmp/fleet.XXXXXX)}
mkdir -p "$WORK/devices" "$WORK/certs" "$WORK/out"
SUPERVISORS=()
cleanup() {
  trap - EXIT INT TERM
  [ "${#SUPERVISORS[@]}" -gt 0 ] && kill "${SUPERVISORS[@]}" 2>/dev/null
  [ -n "${CERT_PID:-}" ] && kill "$CERT_PID" 2>/dev/null
  wait 2>/dev/null
  broker_stop "$WORK/broker" || true
  if [ -n "${KEEP:-}" ] || [ -n "${FLEET_DIR:-}" ]; then
    echo "fleet: files kept in $WORK"
  else
    rm -rf "$WORK"
  fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

export OVRA_MQTT_USER=ovra
OVRA_MQTT_PASSWORD=$(openssl rand -hex 12)
export OVRA_MQTT_PASSWORD
broker_start "$WORK/broker" "$OVRA_MQTT_USER" "$OVRA_MQTT_PASSWORD"
export BROKER_NAME BROKER_OUTAGE

# The other project's key and certificate, served over HTTP for the project change.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 30 -subj /CN=fleet \
  -keyout "$WORK/certs/fleet-b-private.pem" -out "$WORK/certs/fleet-b-certificate.pem" 2>/dev/null
# A port below the kernel's ephemeral range (32768 and up), so that no outgoing connection of the
# host holds it; one that another listener took meanwhile makes httpd end at once, and another is
# tried.
for try in $(seq 20); do
  CERT_PORT=$((20000 + RANDOM % 12000))
  (exec 3<>"/dev/tcp/127.0.0.1/$CERT_PORT") 2>/dev/null && continue
  busybox httpd -f -p "127.0.0.1:$CERT_PORT" -h "$WORK/certs" &
  CERT_PID=$!
  sleep 0.3
  kill -0 "$CERT_PID" 2>/dev/null && break
  wait "$CERT_PID" 2>/dev/null || true
  CERT_PID=
  [ "$try" -lt 20 ] || { echo "fleet: no free port for the certificate server" >&2; exit 1; }
done

# Runs one agent of a device as the service manager would: started again a second after it ends.
supervise() {
  local dev=$1 name=$2
  (
    child=
    trap '[ -n "$child" ] && kill "$child" 2>/dev/null; exit 0' TERM
    while :; do
      "$BIN/$name" -mqtt mosq >>"$dev/run/$name.out" 2>&1 </dev/null &
      child=$!
      echo "$child" >"$dev/run/$name.pid"
      wait "$child" || true
      sleep 1
    done
  ) &
  SUPERVISORS+=($!)
}

start_device() {
  local i=$1 asset dev
  asset=$(printf 'dev-%04d' "$i")
  dev=$WORK/devices/$asset
  mkdir -p "$dev/root/device.config" "$dev/root/device.logs" "$dev/root/cert" "$dev/run" "$dev/apps" \
    "$dev/inspector"
  printf '{"assetcode":"%s","projectcode":"fleet-a","devicetype":"gateway","mqtturl":"%s"}' \
    "$asset" "$BROKER_URLS" >"$dev/root/device.config/config.json"
  local agents=(edge-commander edge-steward edge-pulse)
  [ $((i % 10)) -eq 0 ] && agents+=(edge-vitals edge-watch)
  local name
  for name in "${agents[@]}"; do
    OVRA_ROOT=$dev/root OVRA_APP_DIR=$dev/apps OVRA_INSPECTOR_DIR=$dev/inspector FLEET_DEVICE=$dev \
      DOCKER_HOST=unix://$dev/no-engine.sock PATH="$SRC/bench/fleet/bin:$PATH" supervise "$dev" "$name"
  done
}

unset OVRA_API_URL
echo "fleet: $N devices against $BROKER_NAME ($BROKER_URLS), files in $WORK; load before: $(cut -d' ' -f1-3 /proc/loadavg)"
# The cloud side runs elsewhere in a real fleet: here it goes before the simulated devices for
# the CPU (where this user may raise a priority), so that it does not time their messages late.
DRIVER_NICE=()
nice -n -5 true 2>/dev/null && DRIVER_NICE=(nice -n -5)
"${DRIVER_NICE[@]}" "$BIN/fleet_driver" --broker "$BROKER_DRIVER_URL" --fleet "$WORK/devices" --devices "$N" --hooks "$HOOKS" \
  --broker-dir "$WORK/broker" --certs "http://127.0.0.1:$CERT_PORT" --out "$WORK/out" \
  --commands "${FLEET_COMMANDS:-1000}" --rate "${FLEET_RATE:-20}" --move "${FLEET_MOVE:-50}" \
  --idle "${FLEET_IDLE:-60}" &
DRIVER=$!
for _ in $(seq 300); do
  [ -f "$WORK/out/driver.ready" ] && break
  kill -0 "$DRIVER" 2>/dev/null || break
  sleep 0.1
done
launch=$(date +%s.%N)
for i in $(seq "$N"); do start_device "$i"; done
awk -v a="$launch" -v b="$(date +%s.%N)" -v n="$N" 'BEGIN { printf "fleet: %d devices launched in %.1f s\n", n, b - a }'
status=0
wait "$DRIVER" || status=$?

if [ -n "${FLEET_PLOT:-}" ] && [ -s "$WORK/out/curve.dat" ]; then
  if command -v gnuplot >/dev/null; then
    bash "$SRC/bench/fleet/plot.sh" "$WORK/out/curve.dat" "$N" "$BROKER_NAME" "$FLEET_PLOT"
    echo "fleet: reconnection curve in $FLEET_PLOT"
  else
    echo "fleet: gnuplot is not installed; no picture (the data is in $WORK/out/curve.dat)"
  fi
fi
exit "$status"
