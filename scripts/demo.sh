#!/bin/bash
# Runs the suite on a sandbox device against a local broker, with the cloud side on this
# terminal (edge-console: what the device publishes, and commands typed here). Ctrl-C or
# "quit" stops everything it started.
#
#   DEMO_DIR   where the sandbox lives (default: /tmp/edge-demo)
#   DEMO_PORT  the broker's loopback port (default: 18830); the certificate server of the
#              demo's other project listens on the next port, the enrolment back-end on the one after
set -euo pipefail
cd "$(dirname "$0")/.."
SRC=$PWD
DEMO_DIR=${DEMO_DIR:-/tmp/edge-demo}
DEMO_PORT=${DEMO_PORT:-18830}
CERT_PORT=$((DEMO_PORT + 1))

bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --parallel "$(nproc)"

# The sandbox device: root directory with configuration, logs and certificates.
ROOT=$DEMO_DIR/root
mkdir -p "$ROOT/device.config" "$ROOT/device.logs" "$ROOT/cert" "$DEMO_DIR/broker" "$DEMO_DIR/run" \
  "$DEMO_DIR/certs" "$DEMO_DIR/inspector"
rm -f "$DEMO_DIR"/run/*.out
# Every run starts in project demo-project (a project change rewrites this file).
cat > "$ROOT/device.config/config.json" <<JSON
{"assetcode":"demo-asset","projectcode":"demo-project","devicetype":"gateway","mqtturl":"127.0.0.1:$DEMO_PORT"}
JSON

# Keys and certificates of other projects, so that a project change can be sent from the cloud
# side: the download server's CGI program "pair" makes a key and certificate the first time a
# project code is asked for (PAIR_URL/CODE-private.pem, PAIR_URL/CODE-certificate.pem) and
# serves the same pair after that. Codes of letters, digits, ".", "-" and "_" only (404 for
# others).
PAIRS=$DEMO_DIR/pairs
mkdir -p "$PAIRS" "$DEMO_DIR/certs/cgi-bin"
chmod 700 "$PAIRS"
cat > "$DEMO_DIR/certs/cgi-bin/pair" <<CGI
#!/bin/sh
PAIRS='$PAIRS'
CGI
cat >> "$DEMO_DIR/certs/cgi-bin/pair" <<'CGI'
umask 077
fail() { printf 'Status: %s\r\nContent-Type: text/plain\r\n\r\n%s\n' "$1" "$1"; exit 0; }
NAME=${PATH_INFO#/}
case $NAME in
*-private.pem) CODE=${NAME%-private.pem} ;;
*-certificate.pem) CODE=${NAME%-certificate.pem} ;;
*) fail "404 Not Found" ;;
esac
case $CODE in '' | .* | *[!A-Za-z0-9._-]*) fail "404 Not Found" ;; esac
# One pair per code, made once: the lock keeps two first requests from mixing two pairs.
if ! flock "$PAIRS/.lock" sh -c '
  [ -f "$1/$2-certificate.pem" ] && exit 0
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 30 -subj /CN=demo-asset \
    -keyout "$1/$2.key.tmp" -out "$1/$2.crt.tmp" 2>/dev/null &&
    mv "$1/$2.key.tmp" "$1/$2-private.pem" && mv "$1/$2.crt.tmp" "$1/$2-certificate.pem"' \
  sh "$PAIRS" "$CODE"; then
  fail "500 Internal Server Error"
fi
printf 'Content-Type: application/x-pem-file\r\n\r\n'
cat "$PAIRS/$NAME"
CGI
chmod 755 "$DEMO_DIR/certs/cgi-bin/pair"
PAIR_URL=http://127.0.0.1:$CERT_PORT/cgi-bin/pair

# The demo's stand-ins for the service manager and reboot (scripts/demo-bin) go first on the
# agents' PATH; they find the demo through DEMO_DIR and OVRA_APP_DIR.
export DEMO_DIR
export OVRA_APP_DIR=$DEMO_DIR/apps
# The sample application's install script writes its unit file here instead of /etc/systemd/system.
export APP_UNIT_DIR=$DEMO_DIR/units
mkdir -p "$APP_UNIT_DIR"
DEMO_BIN=$SRC/scripts/demo-bin

# The sample application "vision", served as a zip archive by the demo's download server
# (the certificate server) for the console's "deploy", and its SHA-256 published beside it
# (vision.zip.sha256, as sha256sum writes it): the console's "deploy" sends the digest, so that
# the device installs this archive and no other.
SAMPLE_DIR=$DEMO_DIR/certs/store/apps
mkdir -p "$SAMPLE_DIR"
rm -f "$SAMPLE_DIR/vision.zip" "$SAMPLE_DIR/vision.zip.sha256"
(cd scripts/demo-app && zip -qr "$SAMPLE_DIR/vision.zip" vision)
(cd "$SAMPLE_DIR" && sha256sum vision.zip > vision.zip.sha256)
SAMPLE_SHA256=$(cut -c1-64 "$SAMPLE_DIR/vision.zip.sha256")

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
  for pidfile in "$DEMO_DIR"/run/*.pid; do
    [ -f "$pidfile" ] && kill "$(cat "$pidfile")" 2>/dev/null || true
    rm -f "$pidfile"
  done
  # The applications' processes, each in its own process group.
  for pidfile in "$DEMO_DIR"/run/*.mainpid; do
    [ -f "$pidfile" ] && kill -- "-$(cat "$pidfile")" 2>/dev/null || true
    rm -f "$pidfile"
  done
  rm -rf "$OVRA_APP_DIR"
  wait 2>/dev/null || true
  echo "stopped; logs are in $ROOT/device.logs, the agents' own output in $DEMO_DIR/run"
}

# Runs an agent as the service manager would: started again whenever it ends.
supervise() {
  local name=$1
  shift
  (
    trap 'exit 0' TERM
    while true; do
      # Standard output and error (edge-commander writes some deployment steps there) go to a
      # file, so that the console shows only the cloud side.
      "$@" >> "$DEMO_DIR/run/$name.out" 2>&1 &
      echo $! > "$DEMO_DIR/run/$name.pid"
      wait $! || true
      sleep 1
    done
  ) &
  PIDS+=($!)
}
trap cleanup EXIT INT TERM

mosquitto -c "$DEMO_DIR/broker/mosquitto.conf" 2>>"$DEMO_DIR/broker/mosquitto.log" &
PIDS+=($!)
for _ in $(seq 50); do
  (exec 3<>"/dev/tcp/127.0.0.1/$DEMO_PORT") 2>/dev/null && break
  sleep 0.1
done

busybox httpd -f -p "127.0.0.1:$CERT_PORT" -h "$DEMO_DIR/certs" &
PIDS+=($!)

export OVRA_ROOT=$ROOT

# Enrolment first, as on a new device: a local stand-in of the back-end's enrolment API issues
# the device's access key pair and its first ("no_project") key and certificate.
ENROLL_PORT=$((DEMO_PORT + 2))
bash scripts/enroll-backend.sh "$DEMO_DIR/backend" "$ENROLL_PORT" 2>>"$DEMO_DIR/backend.log" &
PIDS+=($!)
for _ in $(seq 50); do
  (exec 3<>"/dev/tcp/127.0.0.1/$ENROLL_PORT") 2>/dev/null && break
  sleep 0.1
done
echo "--- edge-enroll -oid demo-org -acode demo-asset"
OVRA_API_URL="http://127.0.0.1:$ENROLL_PORT/cgi-bin/api" "$SRC/build/bin/edge-enroll" -oid demo-org -acode demo-asset ||
  echo "(enrolment failed; the demo goes on with the broker's user and password)"
echo "---"
export OVRA_INSPECTOR_DIR=$DEMO_DIR/inspector
# No back-end in the demo: OVRA_API_URL stays unset, so edge-vitals logs once per change of the
# device's addresses that it cannot tell the back-end, and goes on.
unset OVRA_API_URL
supervise edge-pulse "$SRC/build/bin/edge-pulse" -mqtt mosq
supervise edge-vitals "$SRC/build/bin/edge-vitals" -mqtt mosq
# A sample application already installed: its unit's main process is a shell with a child.
rm -rf "$OVRA_APP_DIR"
mkdir -p "$OVRA_APP_DIR/sample-app_1"
printf 'sleep 1000000 &\nwait\n' > "$OVRA_APP_DIR/sample-app_1/run.sh"
PATH="$DEMO_BIN:$PATH" systemctl start sample-app
PATH="$DEMO_BIN:$PATH" supervise edge-watch "$SRC/build/bin/edge-watch" -mqtt mosq
PATH="$DEMO_BIN:$PATH" supervise edge-commander "$SRC/build/bin/edge-commander" -mqtt mosq
PATH="$DEMO_BIN:$PATH" "$SRC/build/bin/edge-steward" -mqtt mosq >> "$DEMO_DIR/run/edge-steward.out" 2>&1 &
PIDS+=($!)

# What the cloud needs to talk to this device.
CLOUD="$DEMO_DIR/cloud.env"
cat > "$CLOUD" <<ENV
PORT=$DEMO_PORT
USER=$OVRA_MQTT_USER
PASSWORD=$OVRA_MQTT_PASSWORD
CERTS=$PAIR_URL
ENV
chmod 600 "$CLOUD"

echo "broker on 127.0.0.1:$DEMO_PORT; device root $ROOT; cloud settings in $CLOUD"
echo "scripts/cloud.sh sends commands from another terminal too; Ctrl-C or 'quit' stops the demo"
# The cloud side: shows what the device publishes and sends the commands typed here.
EDGE_CONSOLE_PASSWORD=$OVRA_MQTT_PASSWORD "$SRC/build/bin/edge-console" -broker "tcp://127.0.0.1:$DEMO_PORT" \
  -user "$OVRA_MQTT_USER" -project demo-project -asset demo-asset \
  -sample "http://127.0.0.1:$CERT_PORT/store/apps/vision.zip" -sample-sha256 "$SAMPLE_SHA256" \
  -certs "$PAIR_URL" || true
