#!/bin/bash
# The bytes one device's five agents send and receive, counted on the wire and given per day.
#
# Every variant is one device: its own network namespace joined to the host by a veth pair,
# its own broker listening on the host end's address (mosquitto; "-mqtt mosq" with user and
# password, or "-mqtt aws" over TLS with the device's client certificate, the endpoint's name
# mapped to that address by /etc/netns/NAME/hosts), its own device root, and the five agents
# running inside the namespace. All variants run side by side over the same window, so a run
# takes SETTLE + WINDOW seconds whatever the number of variants.
#
# What is counted: the veth's own counters (rx_bytes, tx_bytes, rx_packets, tx_packets of the
# host end, read from /sys/class/net), so every Ethernet frame the device sends or receives:
# Ethernet header (14 bytes), IPv4 and TCP headers with their options, TLS records, MQTT
# framing and payload, the broker's answers and every TCP acknowledgement in both directions.
# Nothing else crosses the link: IPv6 is off on both ends, the neighbours are permanent
# entries (no ARP), the endpoint's name is resolved from the hosts file (no DNS), and the veth
# hands TCP one segment at a time (gso_max_segs 1), so each segment is counted with its
# headers. The "IP" column leaves the Ethernet headers out (14 bytes a frame): what a cellular
# link carries.
#
# The steady rate is counted over WINDOW seconds after SETTLE seconds of start-up. The start-up
# column is what the first SETTLE seconds cost beyond that rate: the five connections (TCP, TLS
# handshake, MQTT CONNECT and SUBSCRIBE) and the first reports, paid once per start.
#
# The variants: each profile (default: "default", nothing set, and "metered",
# OVRA_PROFILE=metered) with "-mqtt mosq" and "-mqtt aws", idle and with one command a minute
# (the cloud side publishes a "bash" `echo ok` to edge-commander one second into the window and
# every 60 s after, and counts the answers by request id). Every device has one application
# deployed, a unit whose main process is a sleep, so that edge-watch has one to report.
#
#   bench/bytes_per_day.sh [--window SECONDS] [--settle SECONDS] [--only GLOB]
#                          [--profile NAME=ASSIGNMENTS]...
#
#   --window   counting window, at least 5 (default 1800: a multiple of every period of the
#              profiles)
#   --settle   start-up left out of the window (default 30)
#   --only     run only the variants whose name (PROFILE-mosq|aws-idle|cmd) matches GLOB
#   --profile  replace the profiles with these, e.g. --profile 'try=OVRA_PROFILE=metered
#              OVRA_HEARTBEAT_PERIOD=300' (blank-separated assignments, given to every agent)
#
# Settings: BIN (the agents' directory, default build/bin), TLS_VERSION (the least TLS version
# the listener takes, mosquitto's tls_version, default tlsv1.2: the agents and the listener then
# agree on TLS 1.3), KEEP (keep the work directory).
# Output: a Markdown table on standard output, then one "bytes ..." line per variant.
# Exit status: 0 when every variant counted bytes, kept its five sessions and answered every
# command; 1 when one did not; 2 on bad usage or missing agents; 77 when not run as root or
# network namespaces are not available (a skip for ctest).
set -euo pipefail
cd "$(dirname "$0")/.."

WINDOW=1800
SETTLE=30
ONLY='*'
PROFILES=()
usage() {
  echo "usage: bench/bytes_per_day.sh [--window SECONDS] [--settle SECONDS] [--only GLOB] [--profile NAME=ASSIGNMENTS]..." >&2
  exit 2
}
number() { case "$1" in '' | *[!0-9]*) usage ;; esac; }
while [ $# -gt 0 ]; do
  case "$1" in
    --window) [ $# -ge 2 ] || usage; number "$2"; WINDOW=$2; shift 2 ;;
    --settle) [ $# -ge 2 ] || usage; number "$2"; SETTLE=$2; shift 2 ;;
    --only) [ $# -ge 2 ] || usage; ONLY=$2; shift 2 ;;
    --profile)
      [ $# -ge 2 ] || usage
      case "$2" in [A-Za-z0-9_]*=* | [A-Za-z0-9_]*=) ;; *) usage ;; esac
      PROFILES+=("$2"); shift 2 ;;
    *) usage ;;
  esac
done
[ "$WINDOW" -ge 5 ] || { echo "bytes_per_day: the window is at least 5 s" >&2; exit 2; }
[ ${#PROFILES[@]} -gt 0 ] || PROFILES=("default=" "metered=OVRA_PROFILE=metered")

if [ "$(id -u)" != 0 ]; then
  echo "bytes_per_day: SKIP: needs root for network namespaces" >&2
  exit 77
fi
if ! command -v ip > /dev/null || ! ip netns list > /dev/null 2>&1; then
  echo "bytes_per_day: SKIP: 'ip netns' is not available" >&2
  exit 77
fi
PROBE=obp$$
if ! ip netns add "$PROBE" 2> /dev/null; then
  echo "bytes_per_day: SKIP: cannot create a network namespace" >&2
  exit 77
fi
ip netns del "$PROBE"
BIN=$(realpath "${BIN:-build/bin}")
AGENTS=(edge-commander edge-steward edge-pulse edge-vitals edge-watch)
for name in "${AGENTS[@]}"; do
  [ -x "$BIN/$name" ] || { echo "bytes_per_day: $BIN/$name is missing; build first" >&2; exit 2; }
done
for tool in mosquitto mosquitto_pub mosquitto_sub mosquitto_passwd openssl; do
  command -v "$tool" > /dev/null || { echo "bytes_per_day: $tool is not installed" >&2; exit 2; }
done

# WORK, PIDS and their clean-up. The loopback broker and subscriber common.sh also starts are
# not on any veth and stay out of the counts.
source bench/common.sh
NAMESPACES=()
HOST_IFS=()
# shellcheck disable=SC2317 # run by the EXIT trap
cleanup_namespaces() {
  for p in "${PIDS[@]}"; do kill "$p" 2> /dev/null || true; done
  wait 2> /dev/null || true
  for ns in "${NAMESPACES[@]}"; do
    ip netns del "$ns" 2> /dev/null || true
    rm -rf "/etc/netns/$ns"
  done
  for dev in "${HOST_IFS[@]}"; do ip link del "$dev" 2> /dev/null || true; done
  cleanup
}
trap cleanup_namespaces EXIT
trap 'exit 130' INT TERM

DEVICE_USER=bench-device
DEVICE_PASSWORD=bench-$RANDOM$RANDOM
ENDPOINT_NAME=iot.bench.test
ASSET=bench
PROJECT=bench

# A throwaway CA, a server certificate for the endpoint's name and the device's certificate.
# RSA 2048 keys, as AWS IoT's own server and device certificates use.
PKI=$WORK/pki
mkdir -p "$PKI"
cat > "$PKI/openssl.cnf" << EOF
[req]
distinguished_name = dn
prompt = no
[dn]
CN = unused
[ca]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
[server]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature,keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = DNS:$ENDPOINT_NAME
[client]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = clientAuth
EOF
ssl() { openssl "$@" 2> "$PKI/openssl.err" || { cat "$PKI/openssl.err" >&2; exit 2; }; }
ssl req -x509 -new -newkey rsa:2048 -nodes -config "$PKI/openssl.cnf" -extensions ca -subj "/CN=bench CA" \
  -days 30 -keyout "$PKI/ca.key" -out "$PKI/ca.crt"
for who in server:$ENDPOINT_NAME client:$ASSET; do
  ssl req -new -newkey rsa:2048 -nodes -config "$PKI/openssl.cnf" -subj "/CN=${who#*:}" \
    -keyout "$PKI/${who%%:*}.key" -out "$PKI/${who%%:*}.csr"
  ssl x509 -req -in "$PKI/${who%%:*}.csr" -CA "$PKI/ca.crt" -CAkey "$PKI/ca.key" -CAcreateserial -days 30 \
    -sha256 -extfile "$PKI/openssl.cnf" -extensions "${who%%:*}" -out "$PKI/${who%%:*}.crt"
done
mosquitto_passwd -c -b "$PKI/passwd" "$DEVICE_USER" "$DEVICE_PASSWORD" 2> /dev/null

# One application deployed on every device, so that edge-watch has something to report: the
# unit "app01.service", whose main process is a sleep; the agents ask a stand-in systemctl
# (first on PATH) for its MainPID.
standin_systemctl
sleep 1000000 > /dev/null 2>&1 &
PIDS+=($!)
echo $! > "$WORK/units/app01.service"

# The variants.
VARIANTS=()
declare -A PROFILE_OF MQTT_OF LOAD_OF
for profile in "${PROFILES[@]}"; do
  for mqtt in mosq aws; do
    for load in idle cmd; do
      v=${profile%%=*}-$mqtt-$load
      # shellcheck disable=SC2053
      [[ $v == $ONLY ]] || continue
      VARIANTS+=("$v")
      PROFILE_OF[$v]=${profile#*=}
      MQTT_OF[$v]=$mqtt
      LOAD_OF[$v]=$load
    done
  done
done
[ ${#VARIANTS[@]} -gt 0 ] || { echo "bytes_per_day: no variant matches '$ONLY'" >&2; exit 2; }
[ ${#VARIANTS[@]} -le 250 ] || { echo "bytes_per_day: at most 250 variants" >&2; exit 2; }

# One network per run: 10.NET.I.0/24, I the variant's index; the device is .2, the broker .1.
NET=$((64 + RANDOM % 128))
TAG=$(($$ % 100000))
BASE_PORT=$((20000 + RANDOM % 20000))
declare -A NS HOST_IF HOST_ADDR PORT CLOUD_PORT
i=0
for v in "${VARIANTS[@]}"; do
  i=$((i + 1))
  ns=ovra-bytes-$TAG-$i
  hif=vbh${TAG}x$i
  dif=vbd${TAG}x$i
  NS[$v]=$ns
  HOST_IF[$v]=$hif
  HOST_ADDR[$v]=10.$NET.$i.1
  PORT[$v]=$((BASE_PORT + 2 * i))
  CLOUD_PORT[$v]=$((BASE_PORT + 2 * i + 1))
  host_mac=$(printf '02:0b:%02x:%02x:%02x:01' $((TAG % 256)) $((TAG / 256 % 256)) "$i")
  dev_mac=$(printf '02:0b:%02x:%02x:%02x:02' $((TAG % 256)) $((TAG / 256 % 256)) "$i")

  ip netns add "$ns"
  NAMESPACES+=("$ns")
  ip netns exec "$ns" sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1
  ip link add "$hif" address "$host_mac" type veth peer name "$dif" address "$dev_mac" netns "$ns"
  HOST_IFS+=("$hif")
  sysctl -qw "net.ipv6.conf.$hif.disable_ipv6=1"
  ip link set dev "$hif" gso_max_segs 1
  ip -n "$ns" link set dev "$dif" gso_max_segs 1
  ip addr add "10.$NET.$i.1/24" dev "$hif"
  ip -n "$ns" addr add "10.$NET.$i.2/24" dev "$dif"
  ip neigh replace "10.$NET.$i.2" lladdr "$dev_mac" dev "$hif" nud permanent
  ip -n "$ns" neigh replace "10.$NET.$i.1" lladdr "$host_mac" dev "$dif" nud permanent
  ip link set dev "$hif" up
  ip -n "$ns" link set dev lo up
  ip -n "$ns" link set dev "$dif" up
  mkdir -p "/etc/netns/$ns"
  printf '127.0.0.1 localhost\n10.%s.%s.1 %s\n' "$NET" "$i" "$ENDPOINT_NAME" > "/etc/netns/$ns/hosts"

  # The broker on the host end; the cloud side reaches the "aws" one on a loopback listener.
  dir=$WORK/v/$v
  mkdir -p "$dir/root/device.config" "$dir/root/device.logs" "$dir/root/cert" "$dir/apps/app01_01" "$dir/inspector"
  {
    echo "user $(id -un)"
    echo "set_tcp_nodelay true"
    if [ "${MQTT_OF[$v]}" = mosq ]; then
      echo "allow_anonymous false"
      echo "password_file $PKI/passwd"
      echo "listener ${PORT[$v]} ${HOST_ADDR[$v]}"
    else
      echo "allow_anonymous true"
      echo "listener ${PORT[$v]} ${HOST_ADDR[$v]}"
      echo "cafile $PKI/ca.crt"
      echo "certfile $PKI/server.crt"
      echo "keyfile $PKI/server.key"
      echo "require_certificate true"
      echo "tls_version ${TLS_VERSION:-tlsv1.2}"
      echo "listener ${CLOUD_PORT[$v]} 127.0.0.1"
    fi
  } > "$dir/mosquitto.conf"
  mosquitto -c "$dir/mosquitto.conf" > "$dir/mosquitto.log" 2>&1 &
  PIDS+=($!)

  echo "{\"assetcode\":\"$ASSET\",\"projectcode\":\"$PROJECT\",\"mqtturl\":\"${HOST_ADDR[$v]}:${PORT[$v]}\"}" \
    > "$dir/root/device.config/config.json"
  cp "$PKI/ca.crt" "$dir/root/cert/AmazonRootCA1.pem"
  cp "$PKI/client.crt" "$dir/root/cert/$PROJECT-certificate.pem"
  install -m 0600 "$PKI/client.key" "$dir/root/cert/$PROJECT-private.pem"
done

# The cloud side's connection to a variant's broker, for mosquitto_pub and mosquitto_sub.
cloud_args() {
  local v=$1
  if [ "${MQTT_OF[$v]}" = mosq ]; then
    echo "-h ${HOST_ADDR[$v]} -p ${PORT[$v]} -u $DEVICE_USER -P $DEVICE_PASSWORD"
  else
    echo "-h 127.0.0.1 -p ${CLOUD_PORT[$v]}"
  fi
}
port_open() { (exec 3<> "/dev/tcp/$1/$2") 2> /dev/null; }
for v in "${VARIANTS[@]}"; do
  for _ in $(seq 50); do port_open "${HOST_ADDR[$v]}" "${PORT[$v]}" && break; sleep 0.1; done
  port_open "${HOST_ADDR[$v]}" "${PORT[$v]}" || {
    echo "bytes_per_day: the broker of $v did not start:" >&2
    cat "$WORK/v/$v/mosquitto.log" >&2
    exit 1
  }
  if [ "${LOAD_OF[$v]}" = cmd ]; then
    # shellcheck disable=SC2046
    mosquitto_sub $(cloud_args "$v") -t "ovracloud/$PROJECT/$ASSET/tavik/control/response" \
      > "$WORK/v/$v/responses" 2> "$WORK/v/$v/cloud.err" &
    PIDS+=($!)
  fi
done

read_counters() {  # the device's sent and received bytes and packets (the host end's rx and tx)
  local s=/sys/class/net/${HOST_IF[$1]}/statistics
  echo "$(< "$s/rx_bytes") $(< "$s/tx_bytes") $(< "$s/rx_packets") $(< "$s/tx_packets")"
}
# Per agent, from the kernel's socket counters in the device's namespace: "AGENT bytes_sent
# bytes_received segs_out segs_in" per session (TCP payload: TLS records and MQTT, no headers).
read_sockets() {
  ip netns exec "${NS[$1]}" ss -Htinp state established | awk '
    /users:\(\("/ { match($0, /users:\(\("[^"]+"/); name = substr($0, RSTART + 9, RLENGTH - 10); next }
    { bs = br = so = si = 0
      for (i = 1; i <= NF; i++) {
        split($i, kv, ":")
        if (kv[1] == "bytes_sent") bs = kv[2]; else if (kv[1] == "bytes_received") br = kv[2]
        else if (kv[1] == "segs_out") so = kv[2]; else if (kv[1] == "segs_in") si = kv[2]
      }
      print name, bs, br, so, si }'
}
# A wait that a signal ends at once.
pause() { sleep "$1" > /dev/null 2>&1 & wait $!; }
declare -A C0 C1 C2
for v in "${VARIANTS[@]}"; do C0[$v]=$(read_counters "$v"); done

# The five agents of every device.
declare -A AGENT_PIDS
for v in "${VARIANTS[@]}"; do
  dir=$WORK/v/$v
  env_args=(PATH="$WORK/bin:$PATH" UNITS="$WORK/units" OVRA_ROOT="$dir/root" OVRA_APP_DIR="$dir/apps" OVRA_INSPECTOR_DIR="$dir/inspector"
    DOCKER_HOST="unix://$dir/no-engine.sock")
  if [ "${MQTT_OF[$v]}" = mosq ]; then
    env_args+=(OVRA_MQTT_USER="$DEVICE_USER" OVRA_MQTT_PASSWORD="$DEVICE_PASSWORD")
  else
    env_args+=(OVRA_AWS_ENDPOINT="$ENDPOINT_NAME:${PORT[$v]}")
  fi
  read -r -a extra <<< "${PROFILE_OF[$v]}"
  env_args+=("${extra[@]}")
  AGENT_PIDS[$v]=
  for name in "${AGENTS[@]}"; do
    ip netns exec "${NS[$v]}" env -u OVRA_API_URL "${env_args[@]}" "$BIN/$name" -mqtt "${MQTT_OF[$v]}" \
      > "$dir/$name.out" 2>&1 &
    PIDS+=($!)
    AGENT_PIDS[$v]+=" $name:$!"
  done
done

# snapshot ARRAY NAME: every variant's counters into the associative array ARRAY, its sockets'
# into sockets.NAME.
snapshot() {
  local -n into=$1
  local v
  for v in "${VARIANTS[@]}"; do
    # shellcheck disable=SC2034 # into names the caller's array
    into["$v"]=$(read_counters "$v")
    read_sockets "$v" > "$WORK/v/$v/sockets.$2"
  done
}

pause "$SETTLE"
snapshot C1 settled
WINDOW_START=$(date +%s.%N)

# One command a minute to each "cmd" device: one second into the window, then every 60 s,
# while at least 4 s of the window are left for the answer.
COMMAND_TIMES=()
for ((t = 1; t + 4 <= WINDOW; t += 60)); do COMMAND_TIMES+=("$t"); done
for v in "${VARIANTS[@]}"; do
  [ "${LOAD_OF[$v]}" = cmd ] || continue
  (
    n=0
    for t in "${COMMAND_TIMES[@]}"; do
      now=$(date +%s.%N)
      delay=$(awk -v s="$WINDOW_START" -v t="$t" -v n="$now" 'BEGIN { d = s + t - n; print (d > 0 ? d : 0) }')
      sleep "$delay"
      n=$((n + 1))
      # shellcheck disable=SC2046
      mosquitto_pub $(cloud_args "$v") -t "ovracloud/$PROJECT/$ASSET/tavik/control/request" \
        -m "{\"cmdType\":\"bash\",\"cmdInfo\":{\"cmd\":\"echo ok\"},\"requestId\":\"bench-$n\"}" &&
        echo "bench-$n" >> "$WORK/v/$v/requests"
    done
  ) > /dev/null 2>&1 &
  PIDS+=($!)
done

pause "$WINDOW"
snapshot C2 end

# Checks: the five agents still run and hold their five sessions, and every command has its
# answer.
failed=0
declare -A COMMANDS
for v in "${VARIANTS[@]}"; do
  for agent in ${AGENT_PIDS[$v]}; do
    if ! kill -0 "${agent#*:}" 2> /dev/null; then
      echo "bytes_per_day: $v: ${agent%%:*} ended early: $(tail -n 1 "$WORK/v/$v/${agent%%:*}.out")" >&2
      failed=1
    fi
  done
  sessions=$(ip netns exec "${NS[$v]}" ss -Htn state established | wc -l)
  [ "$sessions" = 5 ] || { echo "bytes_per_day: $v: $sessions sessions established, not 5" >&2; failed=1; }
  read -r s0 r0 _ _ <<< "${C0[$v]}"
  read -r s2 r2 _ _ <<< "${C2[$v]}"
  if [ $((s2 - s0)) -le 0 ] || [ $((r2 - r0)) -le 0 ]; then
    echo "bytes_per_day: $v: no bytes counted" >&2
    failed=1
  fi
  COMMANDS[$v]=-
  if [ "${LOAD_OF[$v]}" = cmd ]; then
    sent=0 answered=0
    if [ -f "$WORK/v/$v/requests" ]; then
      while read -r id; do
        sent=$((sent + 1))
        grep -q "\"requestId\":\"$id\"" "$WORK/v/$v/responses" && answered=$((answered + 1))
      done < "$WORK/v/$v/requests"
    fi
    COMMANDS[$v]="$answered/$sent"
    if [ "$sent" = 0 ] || [ "$answered" != "$sent" ]; then
      echo "bytes_per_day: $v: $answered of $sent commands answered" >&2
      failed=1
    fi
  fi
done

echo "window $WINDOW s after $SETTLE s of start-up; bytes per device-day from the veth's counters"
echo "(Ethernet frames; \"IP\" leaves out their 14-byte headers); MB = 10^6 bytes, a month = 30 days"
echo
echo "| variant | sent B/day | received B/day | total B/day | MB/month | IP total B/day | IP MB/month | start-up bytes | commands answered |"
echo "|---|---:|---:|---:|---:|---:|---:|---:|---:|"
for v in "${VARIANTS[@]}"; do
  awk -v v="$v" -v w="$WINDOW" -v st="$SETTLE" -v c0="${C0[$v]}" -v c1="${C1[$v]}" -v c2="${C2[$v]}" \
      -v cmd="${COMMANDS[$v]}" '
    BEGIN {
      split(c0, a); split(c1, b); split(c2, c)
      day = 86400 / w
      sent = (c[1] - b[1]) * day; recv = (c[2] - b[2]) * day
      frames = (c[3] - b[3] + c[4] - b[4]) * day
      total = sent + recv; ip = total - 14 * frames
      startup = (b[1] - a[1] + b[2] - a[2]) - (total / day) * st / w
      if (startup < 0) startup = 0
      printf "| %s | %.0f | %.0f | %.0f | %.1f | %.0f | %.1f | %.0f | %s |\n",
             v, sent, recv, total, total * 30 / 1e6, ip, ip * 30 / 1e6, startup, cmd
    }'
done
echo
echo "per agent, from the socket counters (TCP payload: TLS records and MQTT framing, without the"
echo "TCP/IP/Ethernet headers that the segment counts add; about 66 bytes a segment)"
echo
echo "| variant | agent | payload sent B/day | payload received B/day | segments out/day | segments in/day |"
echo "|---|---|---:|---:|---:|---:|"
for v in "${VARIANTS[@]}"; do
  awk -v v="$v" -v w="$WINDOW" '
    FNR == NR { s[$1] = $2; r[$1] = $3; o[$1] = $4; i[$1] = $5; next }
    { day = 86400 / w
      printf "| %s | %s | %.0f | %.0f | %.0f | %.0f |\n", v, $1, ($2 - s[$1]) * day, ($3 - r[$1]) * day,
             ($4 - o[$1]) * day, ($5 - i[$1]) * day }' "$WORK/v/$v/sockets.settled" "$WORK/v/$v/sockets.end" | sort
done
echo
for v in "${VARIANTS[@]}"; do
  echo "bytes variant=$v window=$WINDOW settle=$SETTLE start=${C0[$v]// /,} settled=${C1[$v]// /,} end=${C2[$v]// /,} commands=${COMMANDS[$v]}"
done
exit "$failed"
