#!/bin/bash
# The cloud side of the demo: sends requests to the demo device (scripts/demo.sh must be
# running) and prints the answer.
#
#   bash scripts/cloud.sh project CODE    move the device to project CODE ("no_project" leaves all)
#   bash scripts/cloud.sh bash 'TEXT'     run a shell command on the device ('reboot' restarts
#                                         the demo's edge-commander, which answers when back)
#   bash scripts/cloud.sh command JSON [N]  send a command envelope and print N answers (default 1)
#
#   DEMO_DIR   where the demo's sandbox lives (default: /tmp/edge-demo)
set -euo pipefail
DEMO_DIR=${DEMO_DIR:-/tmp/edge-demo}
# shellcheck disable=SC1091
source "$DEMO_DIR/cloud.env"
ASSET=demo-asset
PROJECT=$(sed -n 's/.*"projectcode": *"\([^"]*\)".*/\1/p' "$DEMO_DIR/root/device.config/config.json")

ask() {  # topic kind, request payload[, answers]: publishes and waits for the answers
  local base="ovracloud/$PROJECT/$ASSET/tavik/$1"
  mosquitto_sub -p "$PORT" -u "$USER" -P "$PASSWORD" -t "$base/response" -C "${3:-1}" -W 60 &
  local sub=$!
  sleep 0.5
  mosquitto_pub -p "$PORT" -u "$USER" -P "$PASSWORD" -t "$base/request" -m "$2"
  wait "$sub"
}

case "${1:-}" in
  project)
    code=${2:?project code}
    ask register-project "{\"projectCode\":\"$code\",\"privateKey\":\"$CERTS/$code-private.pem\",\"cert\":\"$CERTS/$code-certificate.pem\"}"
    ;;
  bash)
    text=$(printf '%s' "${2:?command text}" | sed 's/\\/\\\\/g; s/"/\\"/g')
    ask control "{\"cmdType\":\"bash\",\"cmdInfo\":{\"cmd\":\"$text\"},\"requestId\":\"demo-$RANDOM\"}"
    ;;
  command)
    ask control "${2:?command envelope}" "${3:-1}"
    ;;
  *)
    sed -n '2,11p' "$0"
    exit 2
    ;;
esac
