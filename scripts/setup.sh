#!/bin/sh
# Installs every Debian package the suite needs to build, test and run its demo.
# Idempotent and non-interactive: packages already present are left alone.
set -eu

PACKAGES="
  g++ cmake ninja-build pkg-config
  libmosquitto-dev libpaho-mqttpp-dev libpaho-mqtt-dev
  libssl-dev openssl
  libcurl4-openssl-dev libzip-dev
  nlohmann-json3-dev libfmt-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  mosquitto mosquitto-clients docker.io docker-registry busybox-static curl zip
"

missing=""
for p in $PACKAGES; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing="$missing $p"
done
[ -z "$missing" ] && exit 0

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
# shellcheck disable=SC2086
$SUDO apt-get install -y -qq --no-install-recommends $missing
