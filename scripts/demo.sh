#!/bin/bash
# Runs the suite on a sandbox device against a local broker and shows, from the cloud side,
# what the agents publish. Ctrl-C stops everything it started.
#
#   DEMO_DIR   where the sandbox lives (default: /tmp/edge-demo)
#   DEMO_PORT  the broker's loopback port (default: 18830)
set -euo pipefail
cd "$(dirname "$0")/.."
SRC=$PWD
DEMO_DIR=${DEMO_DIR:-/tmp/edge-demo}
DEMO_PORT=${DEMO_PORT:-18830}

bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --parallel "$(nproc)"

# The sandbox device: root directory with configuration, logs and certificates.
ROOT=$DEMO_DIR/root
mkdir -p "$ROOT/device.config" "$ROOT/device.logs" "$ROOT/cert" "$DEMO_DIR/broker"
if [ ! -f "$ROOT/device.config/config.json" ]; then
  cat > "$ROOT/device.config/config.json" <<JSON
{"assetcode":"demo-asset","projectcode":"demo-project","devicetype":"gateway","mqtturl":"127.0.0.1:$DEMO_PORT"}
JSON
fi

# A local broker on loopback that takes only the device's user and password.
export OVRA_MQTT_USER=ovra
export OVRA_MQTT_PASSWORD=${OVRA_MQTT_PASSWORD:-$(openssl rand -hex 12)}
PASSWD=$DEMO_DIR/broker/passwd
: > "$PASSWD"
chmod 600 "$PASSWD"
mosquitto_passwd -b "$PASSWD" "$OVRA_MQTT_USER" "$OVRA_MQTT_PASSWORD"
cat > "$DEMO_DIR/broker/mosquitto.conf" <<CONF
listener $DEMO_PORT 127.0.0.1
allow_anonymous false
password_file $PASSWD
persistence false
user $(id -un)
log_dest file $DEMO_DIR/broker/mosquitto.log
CONF

PIDS=()
cleanup() {
  trap - EXIT INT TERM
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  echo "stopped; logs are in $ROOT/device.logs"
}
trap cleanup EXIT INT TERM

mosquitto -c "$DEMO_DIR/broker/mosquitto.conf" 2>>"$DEMO_DIR/broker/mosquitto.log" &
PIDS+=($!)
for _ in $(seq 50); do
  (exec 3<>"/dev/tcp/127.0.0.1/$DEMO_PORT") 2>/dev/null && break
  sleep 0.1
done

export OVRA_ROOT=$ROOT
"$SRC/build/bin/edge-pulse" -mqtt mosq &
PIDS+=($!)

echo "broker on 127.0.0.1:$DEMO_PORT; device root $ROOT"
echo "cloud side (ovracloud/#), Ctrl-C to stop:"
mosquitto_sub -p "$DEMO_PORT" -u "$OVRA_MQTT_USER" -P "$OVRA_MQTT_PASSWORD" -t 'ovracloud/#' -v
