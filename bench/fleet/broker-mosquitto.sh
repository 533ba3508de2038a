# shellcheck shell=bash
# The broker of bench/fleet.sh: one mosquitto on loopback.
#
# A broker hook file (this one, or broker-rabbitmq.sh with --rabbitmq) is sourced by fleet.sh
# and, one function at a time, by the driver. It defines:
#   broker_start DIR USER PASSWORD  starts the broker, taking only USER with PASSWORD, all its
#                                   files under DIR; returns once it accepts connections. Sets
#                                   BROKER_URLS (the devices' "mqtturl": "host:port", or several
#                                   comma-separated), BROKER_DRIVER_URL (one "host:port" for the
#                                   driver, which broker_disrupt leaves running where it can)
#                                   BROKER_NAME (for the report) and BROKER_OUTAGE: "whole"
#                                   when broker_disrupt takes every client's broker away, "node"
#                                   when it takes one node of several, whose clients the others
#                                   take at their first retry.
#   broker_disrupt DIR              takes the broker (or part of it) away as a fleet would meet
#                                   it and returns once what comes back is back; prints one line
#                                   saying what it did.
#   broker_pids DIR                 the broker's process ids, blank-separated, for its CPU and
#                                   memory.
#   broker_stop DIR                 stops it.
#   broker_connect_times DIR        optional: the Unix time, one per line, of every client
#                                   connection the broker accepted, from its own log.
#   broker_require                  optional: checks that what the broker needs is installed
#                                   (installing what is missing where it may), before anything
#                                   else starts; non-zero after saying what is missing and how
#                                   to install it.
# The functions after broker_start run in fresh shells: they find what they need under DIR.

# How long the broker stays away in broker_disrupt.
MOSQUITTO_OUTAGE=${MOSQUITTO_OUTAGE:-5}

mosquitto_run() {
  local dir=$1
  mosquitto -c "$dir/mosquitto.conf" >>"$dir/mosquitto.out" 2>&1 </dev/null &
  echo $! >"$dir/pid"
  local port
  port=$(cat "$dir/port")
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && return 0
    sleep 0.1
  done
  echo "mosquitto did not start; see $dir/mosquitto.log" >&2
  return 1
}

broker_start() {
  local dir=$1 user=$2 password=$3 port
  mkdir -p "$dir"
  # A free port on loopback.
  while :; do
    port=$((20000 + RANDOM % 20000))
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null || break
  done
  echo "$port" >"$dir/port"
  : >"$dir/passwd"
  chmod 600 "$dir/passwd"
  mosquitto_passwd -b "$dir/passwd" "$user" "$password"
  cat >"$dir/mosquitto.conf" <<CONF
listener $port 127.0.0.1
allow_anonymous false
password_file $dir/passwd
persistence false
user $(id -un)
log_dest file $dir/mosquitto.log
log_type error
log_type warning
log_type notice
# Answers go out at once instead of waiting for the cloud client's delayed ACK (40 ms).
set_tcp_nodelay true
CONF
  mosquitto_run "$dir" || return 1
  # shellcheck disable=SC2034  # read by fleet.sh
  BROKER_URLS=127.0.0.1:$port
  # shellcheck disable=SC2034
  BROKER_DRIVER_URL=127.0.0.1:$port
  # shellcheck disable=SC2034
  BROKER_NAME="mosquitto $( (mosquitto -h 2>/dev/null || true) | awk '/^mosquitto version/ { print $3; exit }')"
  # shellcheck disable=SC2034
  BROKER_OUTAGE=whole
}

broker_stop() {
  local dir=$1 pid
  pid=$(cat "$dir/pid" 2>/dev/null) || return 0
  kill "$pid" 2>/dev/null || return 0
  for _ in $(seq 50); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.1
  done
  kill -9 "$pid" 2>/dev/null || true
}

broker_disrupt() {
  local dir=$1
  broker_stop "$dir"
  sleep "$MOSQUITTO_OUTAGE"
  mosquitto_run "$dir" >&2 || return 1
  echo "mosquitto stopped (SIGTERM) and started again after ${MOSQUITTO_OUTAGE} s"
}

broker_pids() {
  cat "$1/pid"
}

broker_connect_times() {
  awk -F: '/New client connected/ { print $1 }' "$1/mosquitto.log"
}
