#!/bin/bash
# A node loss on the fleet simulation's RabbitMQ cluster, on its own: N sandbox devices (default
# 20), each running edge-pulse and edge-commander with the cluster's three nodes as broker list,
# and a cloud-side client on the node that stays up. Once every device has answered a command,
# the first node (the one every device is on) is SIGKILLed; from then on each device that has not
# answered again is asked once a second. Reports when each device answered again, the heartbeats
# that came late or not at all, the agents' connection lines and the nodes' CPU and memory.
#
#   bash bench/fleet/rabbitmq-failover.sh [N]     KEEP=1 keeps the work directory
set -euo pipefail
cd "$(dirname "$0")/../.."
SRC=$PWD
N=${1:-20}
# shellcheck source=bench/fleet/broker-rabbitmq.sh
source bench/fleet/broker-rabbitmq.sh
WORK=$(mktemp -d /tmp/rabbit-failover.XXXXXX)
DEVICE_USER=fleet-device
DEVICE_PASSWORD=$(openssl rand -hex 12)
PROJECT=failover
PIDS=()
cleanup() {
  trap - EXIT
  for p in "${PIDS[@]}"; do kill "$p" 2> /dev/null || true; done
  wait "${PIDS[@]}" 2> /dev/null || true
  broker_stop "$WORK/broker"
  if [ -n "${KEEP:-}" ]; then echo "kept in $WORK"; else rm -rf "$WORK"; fi
}
trap cleanup EXIT INT TERM
now() { date +%s.%N; }
asset() { printf 'dev-%04d' "$1"; }

started=$(now)
broker_start "$WORK/broker" "$DEVICE_USER" "$DEVICE_PASSWORD"
printf '%s: started in %.1f s, devices on %s, cloud side on %s\n' "$BROKER_NAME" \
  "$(echo "$(now) - $started" | bc)" "$BROKER_URLS" "$BROKER_DRIVER_URL"
rabbit_cloud_login "$WORK" "$BROKER_DRIVER_URL" "$DEVICE_USER" "$DEVICE_PASSWORD"

# Everything the devices send, one line each: arrival time, topic, payload.
mosquitto_sub -t 'ovracloud/#' -F '%U %t %p' > "$WORK/received" &
PIDS+=($!)

export OVRA_MQTT_USER=$DEVICE_USER OVRA_MQTT_PASSWORD=$DEVICE_PASSWORD
for d in $(seq "$N"); do
  root=$WORK/dev/$(asset "$d")
  mkdir -p "$root/device.config" "$root/device.logs" "$root/apps"
  printf '{"assetcode":"%s","projectcode":"%s","devicetype":"gateway","mqtturl":"%s"}\n' \
    "$(asset "$d")" "$PROJECT" "$BROKER_URLS" > "$root/device.config/config.json"
  for agent in edge-pulse edge-commander; do
    OVRA_ROOT=$root OVRA_APP_DIR=$root/apps DEMO_DIR=$root PATH="$SRC/scripts/demo-bin:$PATH" \
      "$SRC/build/bin/$agent" -mqtt mosq > "$root/$agent.out" 2>&1 &
    PIDS+=($!)
  done
done

# ask TAG: one command to every device that has not yet answered a TAG command.
ask() {
  local tag=$1 d a pubs=()
  for d in $(seq "$N"); do
    a=$(asset "$d")
    grep -q "/control/response .*\"$tag-$a-" "$WORK/received" && continue
    mosquitto_pub -t "ovracloud/$PROJECT/$a/tavik/control/request" \
      -m "{\"cmdType\":\"bash\",\"cmdInfo\":{\"cmd\":\"echo ok\"},\"requestId\":\"$tag-$a-$RANDOM\"}" &
    pubs+=($!)
  done
  [ ${#pubs[@]} -eq 0 ] || wait "${pubs[@]}" || true
}
answered() { grep "/control/response " "$WORK/received" | grep -o "\"$1-dev-[0-9]*-" | sort -u | wc -l; }
# until TAG LIMIT: asks once a second until every device answered TAG or LIMIT seconds passed.
until_answered() {
  local tag=$1 limit=$2 start
  start=$(now)
  while [ "$(answered "$tag")" -lt "$N" ] && [ "$(echo "$(now) - $start < $limit" | bc)" = 1 ]; do
    ask "$tag"
    sleep 1
  done
  echo "$(answered "$tag") of $N devices answered"
}

echo "before: $(until_answered before 120)"
sleep 25 # a few heartbeats on the first node
cpu_before=$(for p in $(broker_pids "$WORK/broker"); do awk '{print $14 + $15}' "/proc/$p/stat"; done | paste -sd+ | bc)
killed=$(now)
broker_disrupt "$WORK/broker"
echo "after:  $(until_answered after 120)"
sleep 25 # heartbeats on the new nodes

# When each device answered again, counted from the SIGKILL.
grep "/control/response " "$WORK/received" | grep '"after-dev-' |
  sed 's/^\([0-9.]*\) .*"after-\(dev-[0-9]*\)-.*/\2 \1/' | sort -k1,1 -k2,2n | sort -u -k1,1 |
  awk -v t0="$killed" '{print $2 - t0}' | sort -n > "$WORK/recovery"
awk '{a[NR]=$1} END {if (NR) printf "answering again after the SIGKILL: first %.1f s, median %.1f s, last %.1f s\n", a[1], a[int((NR+1)/2)], a[NR]}' "$WORK/recovery"
# Heartbeats: the longest gap of each device across the node loss (period 10 s).
grep '/heartbeat ' "$WORK/received" | awk '{split($2, t, "/"); print t[3], $1}' | sort -k1,1 -k2,2n |
  awk -v t0="$killed" '$1 == dev && $2 > t0 - 10 && prev < t0 + 30 {g = $2 - prev; if (g > max[dev]) max[dev] = g}
    {dev = $1; prev = $2} END {for (d in max) print max[d]}' | sort -n > "$WORK/gaps"
awk '{if ($1 > 11) late++; if ($1 > 20) lost += int($1 / 10 + 0.5) - 1; a[NR]=$1}
  END {printf "heartbeat gap across the node loss: median %.1f s, longest %.1f s; %d devices with a gap over 11 s, about %d heartbeats lost\n", a[int((NR+1)/2)], a[NR], late, lost}' "$WORK/gaps"
for what in lost restored; do
  echo "connection lines '$what': $(cat "$WORK"/dev/*/device.logs/* 2> /dev/null | grep -c "\[MQTT\] Connection to broker .* $what")"
done
cat "$WORK"/dev/*/device.logs/* 2> /dev/null | grep -o "restored after [0-9]* attempts" | sort | uniq -c
cpu_after=$(for p in $(broker_pids "$WORK/broker"); do awk '{print $14 + $15}' "/proc/$p/stat"; done | paste -sd+ | bc)
rss=$(for p in $(broker_pids "$WORK/broker"); do awk '/^VmRSS/ {print $2}' "/proc/$p/status"; done | paste -sd+ | bc)
echo "nodes going on: $((rss / 1024)) MB resident together; CPU of all three before the loss $((cpu_before / $(getconf CLK_TCK))) s since start, the two left $((cpu_after / $(getconf CLK_TCK))) s"
