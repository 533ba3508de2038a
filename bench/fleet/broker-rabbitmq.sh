#!/bin/bash
# Broker of the fleet simulation with --rabbitmq: a three-node RabbitMQ cluster with its MQTT
# plugin on this one machine, every node with its own data, logs, ports and configuration under
# one directory, started directly (no service manager) and reached on loopback only.
#
# Sourced by bench/fleet.sh, which calls:
#   broker_start DIR USER PASSWORD  starts and clusters the nodes, creates the device user;
#                                   sets BROKER_URLS, BROKER_DRIVER_URL, BROKER_NAME
#   broker_disrupt DIR              SIGKILLs the first node (the one the devices try first)
#   broker_pids DIR                 the running nodes' Erlang VMs
#   broker_stop DIR                 stops the nodes and their epmd
#   broker_connect_times DIR        Unix time of every MQTT connection the nodes accepted
#   broker_require [selftest]       installs Debian's rabbitmq-server (and for the self-test its
#                                   MQTT clients and bc) when missing and this runs as root or
#                                   may use sudo without a password; otherwise says what is
#                                   missing and how to install it, and fails
# The functions after broker_start may run in fresh shells: they read the ports from DIR.
#
# Run on its own, `bash bench/fleet/broker-rabbitmq.sh selftest [DIR]` starts the cluster (in DIR,
# kept afterwards, or in a temporary directory), shows its status, checks that the device user
# can publish and an anonymous client cannot, shows what "." and "*" in a topic level become,
# and stops it again.
#
# Ports (each overridable; node i uses base + i - 1):
#   RABBIT_MQTT_PORT  MQTT listeners               (default 11883..11885)
#   RABBIT_AMQP_PORT  AMQP listeners               (default 15601..15603)
#   RABBIT_DIST_PORT  Erlang distribution          (default 15611..15613)
#   RABBIT_CTL_PORT   first of 10 ports for rabbitmqctl's own distribution (default 15620)
#   RABBIT_EPMD_PORT  the cluster's own epmd       (default 14369)
# RABBIT_VHOST is the virtual host of the MQTT clients (default "fleet").

RABBIT_MQTT_PORT=${RABBIT_MQTT_PORT:-11883}
RABBIT_AMQP_PORT=${RABBIT_AMQP_PORT:-15601}
RABBIT_DIST_PORT=${RABBIT_DIST_PORT:-15611}
RABBIT_CTL_PORT=${RABBIT_CTL_PORT:-15620}
RABBIT_EPMD_PORT=${RABBIT_EPMD_PORT:-14369}
RABBIT_VHOST=${RABBIT_VHOST:-fleet}
# The packaged scripts themselves: /usr/sbin's wrappers switch to the rabbitmq user.
RABBIT_SBIN=${RABBIT_SBIN:-/usr/lib/rabbitmq/bin}
RABBIT_NODES=(1 2 3)

rabbit_node() { echo "fleet-$1@localhost"; }

# The ports broker_start chose, for the functions run later in other shells.
rabbit_settings() {
  # shellcheck disable=SC1091
  [ -f "$1/settings" ] && source "$1/settings"
  return 0
}

# The environment every node and every rabbitmqctl shares: the Erlang cookie in DIR (found
# through HOME), the private epmd, no system-wide rabbitmq-env.conf, one plugins file.
rabbit_env() {
  local dir=$1
  rabbit_settings "$dir"
  export HOME=$dir
  export ERL_EPMD_PORT=$RABBIT_EPMD_PORT ERL_EPMD_ADDRESS=127.0.0.1
  export RABBITMQ_CONF_ENV_FILE=$dir/rabbitmq-env.conf
  export RABBITMQ_ENABLED_PLUGINS_FILE=$dir/enabled_plugins
  export RABBITMQ_CTL_DIST_PORT_MIN=$RABBIT_CTL_PORT RABBITMQ_CTL_DIST_PORT_MAX=$((RABBIT_CTL_PORT + 9))
}

# rabbitmqctl against node I, given up after two minutes.
rabbit_ctl() {
  local dir=$1 i=$2
  shift 2
  (rabbit_env "$dir" && timeout 120 "$RABBIT_SBIN/rabbitmqctl" -q -n "$(rabbit_node "$i")" "$@")
}

# Node I in the background, its console output in its log directory.
rabbit_start_node() {
  local dir=$1 i=$2 nd=$1/node$2
  mkdir -p "$nd/mnesia" "$nd/log"
  # Each node listens on loopback only. The MQTT listener takes more pending connections than
  # the default 128: after a node loss all its clients arrive at the next node within seconds.
  cat > "$nd/rabbitmq.conf" <<CONF
listeners.tcp.1 = 127.0.0.1:$((RABBIT_AMQP_PORT + i - 1))
mqtt.listeners.tcp.1 = 127.0.0.1:$((RABBIT_MQTT_PORT + i - 1))
mqtt.tcp_listen_options.backlog = 1024
cluster_name = fleet
mqtt.allow_anonymous = false
mqtt.vhost = $RABBIT_VHOST
mqtt.exchange = amq.topic
log.file.level = info
log.console = false
CONF
  (
    rabbit_env "$dir"
    RABBITMQ_NODENAME=$(rabbit_node "$i")
    export RABBITMQ_NODENAME RABBITMQ_NODE_IP_ADDRESS=127.0.0.1
    export RABBITMQ_NODE_PORT=$((RABBIT_AMQP_PORT + i - 1)) RABBITMQ_DIST_PORT=$((RABBIT_DIST_PORT + i - 1))
    export RABBITMQ_MNESIA_BASE=$nd/mnesia RABBITMQ_LOG_BASE=$nd/log RABBITMQ_PID_FILE=$nd/pid
    export RABBITMQ_CONFIG_FILE=$nd/rabbitmq.conf RABBITMQ_ADVANCED_CONFIG_FILE=$nd/advanced.config
    # Erlang distribution on loopback; schedulers that sleep when idle instead of spinning,
    # since the nodes share the host with the devices they serve.
    export RABBITMQ_SERVER_ADDITIONAL_ERL_ARGS="-kernel inet_dist_use_interface {127,0,0,1}"
    export RABBITMQ_SCHEDULER_BUSY_WAIT_THRESHOLD=none
    ulimit -n 65536 2>/dev/null || true
    setsid "$RABBIT_SBIN/rabbitmq-server" > "$nd/log/console.out" 2>&1 < /dev/null &
    echo $! > "$nd/wrapper.pid"
  )
}

# Waits until node I has booted and its pid file names its Erlang VM.
rabbit_wait_node() {
  local dir=$1 i=$2
  rabbit_ctl "$dir" "$i" wait --timeout 110 "$dir/node$i/pid" > /dev/null
}

rabbit_wait_port() {
  local port=$1
  for _ in $(seq 600); do
    (exec 3<> "/dev/tcp/127.0.0.1/$port") 2> /dev/null && return 0
    sleep 0.1
  done
  echo "RabbitMQ: nothing listens on 127.0.0.1:$port" >&2
  return 1
}

# The Debian packages the cluster needs (the self-test also its MQTT clients and bc), checked
# with dpkg-query; only the missing ones are installed, as scripts/setup.sh does for the rest.
broker_require() {
  local packages=(rabbitmq-server) missing=() p sudo=()
  [ "${1:-}" = selftest ] && packages+=(mosquitto-clients bc)
  for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2> /dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    if [ "$(id -u)" -ne 0 ]; then
      if command -v sudo > /dev/null && sudo -n true 2> /dev/null; then
        sudo=(sudo -n)
      else
        echo "RabbitMQ: missing Debian packages: ${missing[*]}; install them with" \
          "\`sudo apt-get install ${missing[*]}\` (or run this as root to have them installed)" >&2
        return 1
      fi
    fi
    echo "RabbitMQ: installing ${missing[*]}" >&2
    { "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq &&
      "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"; } >&2 ||
      { echo "RabbitMQ: could not install ${missing[*]}" >&2; return 1; }
  fi
  if [ ! -x "$RABBIT_SBIN/rabbitmq-server" ] || ! command -v epmd > /dev/null; then
    echo "RabbitMQ: $RABBIT_SBIN/rabbitmq-server or epmd is missing although rabbitmq-server is installed;" \
      "reinstall it with \`apt-get install --reinstall rabbitmq-server\`" >&2
    return 1
  fi
}

broker_start() {
  local dir=$1 user=$2 password=$3 i
  mkdir -p "$dir"
  declare -p RABBIT_MQTT_PORT RABBIT_AMQP_PORT RABBIT_DIST_PORT RABBIT_CTL_PORT RABBIT_EPMD_PORT RABBIT_VHOST | \
    sed 's/^declare -- //' > "$dir/settings"
  : > "$dir/rabbitmq-env.conf"
  [ -f "$dir/.erlang.cookie" ] || (umask 077 && openssl rand -hex 20 > "$dir/.erlang.cookie")
  chmod 400 "$dir/.erlang.cookie"
  # The nodes and their epmd are not the caller's children (so that a `wait` there does not wait
  # for them): each is started from a subshell that ends at once.
  (
    rabbit_env "$dir"
    epmd -port "$RABBIT_EPMD_PORT" -address 127.0.0.1 > "$dir/epmd.out" 2>&1 < /dev/null &
    echo $! > "$dir/epmd.pid"
  )
  rabbit_wait_port "$RABBIT_EPMD_PORT" || return 1
  (rabbit_env "$dir" && RABBITMQ_NODENAME=$(rabbit_node 1) "$RABBIT_SBIN/rabbitmq-plugins" --offline enable rabbitmq_mqtt) > /dev/null || return 1
  for i in "${RABBIT_NODES[@]}"; do rabbit_start_node "$dir" "$i"; done
  for i in "${RABBIT_NODES[@]}"; do
    rabbit_wait_node "$dir" "$i" || { echo "RabbitMQ node $i did not start; see $dir/node$i/log" >&2; return 1; }
  done
  # Joining logs transient errors about the node being restarted; they are kept in a file.
  for i in "${RABBIT_NODES[@]:1}"; do
    { rabbit_ctl "$dir" "$i" stop_app && rabbit_ctl "$dir" "$i" join_cluster "$(rabbit_node 1)" &&
      rabbit_ctl "$dir" "$i" start_app; } >> "$dir/cluster.log" 2>&1 ||
      { echo "RabbitMQ node $i did not join the cluster; see $dir/cluster.log" >&2; return 1; }
  done
  # The device user, on the MQTT clients' virtual host only; the password goes through standard
  # input so that no process list shows it. The broker's built-in guest account goes.
  rabbit_ctl "$dir" 1 add_vhost "$RABBIT_VHOST" &&
    printf '%s\n' "$password" | rabbit_ctl "$dir" 1 add_user "$user" > /dev/null &&
    rabbit_ctl "$dir" 1 set_permissions -p "$RABBIT_VHOST" "$user" \
      '^mqtt-subscription-' '^(amq\.topic|mqtt-subscription-.*)$' '^(amq\.topic|mqtt-subscription-.*)$' &&
    rabbit_ctl "$dir" 1 delete_user guest || return 1
  for i in "${RABBIT_NODES[@]}"; do rabbit_wait_port $((RABBIT_MQTT_PORT + i - 1)) || return 1; done
  BROKER_URLS=$(for i in "${RABBIT_NODES[@]}"; do echo "127.0.0.1:$((RABBIT_MQTT_PORT + i - 1))"; done | paste -sd,)
  # The cloud side stays on the last node, which broker_disrupt leaves running.
  BROKER_DRIVER_URL=127.0.0.1:$((RABBIT_MQTT_PORT + ${#RABBIT_NODES[@]} - 1))
  BROKER_NAME="RabbitMQ $(rabbit_ctl "$dir" 1 version 2> /dev/null || echo '?'), ${#RABBIT_NODES[@]}-node cluster"
  # One node of three is lost; its clients move to the next node of their list.
  BROKER_OUTAGE=node
  export BROKER_URLS BROKER_DRIVER_URL BROKER_NAME BROKER_OUTAGE
}

# The Erlang VM of node I, while it runs.
rabbit_pid() {
  local pid
  pid=$(cat "$1/node$2/pid" 2> /dev/null) && kill -0 "$pid" 2> /dev/null && echo "$pid"
}

broker_disrupt() {
  local dir=$1 pid
  rabbit_settings "$dir"
  pid=$(rabbit_pid "$dir" 1) || { echo "RabbitMQ node $(rabbit_node 1) is not running" >&2; return 1; }
  kill -KILL "$pid"
  for _ in $(seq 100); do kill -0 "$pid" 2> /dev/null || break; sleep 0.05; done
  echo "SIGKILL to RabbitMQ node $(rabbit_node 1) (pid $pid, MQTT 127.0.0.1:$RABBIT_MQTT_PORT); $((${#RABBIT_NODES[@]} - 1)) of ${#RABBIT_NODES[@]} nodes go on"
}

broker_pids() {
  local i
  for i in "${RABBIT_NODES[@]}"; do rabbit_pid "$1" "$i" || true; done | paste -sd' '
}

broker_connect_times() {
  cat "$1"/node*/log/fleet-*@localhost.log 2> /dev/null | grep "accepting MQTT connection" | cut -d' ' -f1,2 |
    date -f - +%s
}

broker_stop() {
  local dir=$1 i pid stops=()
  for i in "${RABBIT_NODES[@]}"; do
    rabbit_pid "$dir" "$i" > /dev/null || continue
    rabbit_ctl "$dir" "$i" stop > /dev/null &
    stops+=($!)
  done
  [ ${#stops[@]} -eq 0 ] || wait "${stops[@]}" || true
  for i in "${RABBIT_NODES[@]}"; do
    for _ in $(seq 100); do rabbit_pid "$dir" "$i" > /dev/null || break; sleep 0.1; done
    if pid=$(rabbit_pid "$dir" "$i"); then kill -KILL "$pid"; fi
    kill "$(cat "$dir/node$i/wrapper.pid" 2> /dev/null)" 2> /dev/null || true
  done
  kill "$(cat "$dir/epmd.pid" 2> /dev/null)" 2> /dev/null || true
  rm -f "$dir/epmd.pid" "$dir"/node*/wrapper.pid
  return 0
}

# A cloud-side login for mosquitto_sub and mosquitto_pub: options files under DIR/cloud, found
# through XDG_CONFIG_HOME, so that no process list shows the password. ADDRESS is host:port.
rabbit_cloud_login() {
  local dir=$1/cloud address=$2 user=$3 password=$4 client
  mkdir -p "$dir"
  chmod 700 "$dir"
  for client in mosquitto_sub mosquitto_pub; do
    printf -- '-h %s\n-p %s\n-u %s\n-P %s\n' "${address%:*}" "${address##*:}" "$user" "$password" > "$dir/$client"
  done
  export XDG_CONFIG_HOME=$dir
}

if [ "${BASH_SOURCE[0]}" = "$0" ] && [ "${1:-}" = selftest ]; then
  set -u
  # A directory of its own is removed afterwards; one given is kept.
  dir=${2:-}
  owned=
  [ -n "$dir" ] || { dir=$(mktemp -d) && owned=1; }
  broker_require selftest || exit 1
  trap 'broker_stop "$dir"; [ -z "$owned" ] || rm -rf "$dir"' EXIT
  password=$(openssl rand -hex 12)
  started=$(date +%s.%N)
  broker_start "$dir" fleet-device "$password" || exit 1
  echo "$BROKER_NAME started in $(echo "$(date +%s.%N) - $started" | bc | xargs printf '%.1f') s: $BROKER_URLS"
  rabbit_ctl "$dir" 2 cluster_status
  rabbit_cloud_login "$dir" "$BROKER_DRIVER_URL" fleet-device "$password"
  mosquitto_pub -t ovracloud/selftest -m ok && echo "device user: publish accepted"
  if XDG_CONFIG_HOME=$dir/none mosquitto_pub -h 127.0.0.1 -p "$RABBIT_MQTT_PORT" -t ovracloud/selftest -m anonymous 2> /dev/null; then
    echo "anonymous client accepted" >&2
    exit 1
  fi
  echo "anonymous client: refused"
  # What the topic-to-routing-key mapping does to a "." and a "*" inside a topic level.
  mosquitto_sub -t 'ovracloud/selftest/#' -v -C 1 -W 20 > "$dir/dot" &
  dot=$!
  mosquitto_sub -t 'ovracloud/selftest/*/tavik/control/request' -v -C 1 -W 20 > "$dir/star" &
  star=$!
  sleep 2
  mosquitto_pub -t ovracloud/selftest/dev.1/tavik/heartbeat -m dot
  mosquitto_pub -t ovracloud/selftest/dev-2/tavik/control/request -m star
  wait "$dot" "$star" || true
  echo "published on ovracloud/selftest/dev.1/tavik/heartbeat, received on: $(cut -d' ' -f1 "$dir/dot")"
  echo "published on ovracloud/selftest/dev-2/tavik/control/request; the subscription" \
    "ovracloud/selftest/*/tavik/control/request received: $(cat "$dir/star")"
  echo "Erlang VMs: $(broker_pids "$dir"); MQTT connections accepted: $(broker_connect_times "$dir" | wc -l)"
fi
