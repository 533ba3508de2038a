#!/bin/bash
# CI for 32-bit ARM devices (armhf): cross-builds the suite with Debian's cross compiler and the
# :armhf development packages (multiarch), runs the tests under qemu-arm and lists the stripped
# sizes of the six programs. Everything goes to build-armhf; the native build/ is left alone.
set -euo pipefail
cd "$(dirname "$0")/.."

readonly ARCH=armhf
readonly TRIPLET=arm-linux-gnueabihf
readonly BUILD=build-armhf
readonly PROGRAMS="edge-commander edge-vitals edge-steward edge-watch edge-pulse edge-enroll"
# The host side (compiler, emulator, header-only JSON) and the target's libraries.
readonly PACKAGES="
  g++-$TRIPLET qemu-user nlohmann-json3-dev
  libmosquitto-dev:$ARCH libpaho-mqttpp-dev:$ARCH libpaho-mqtt-dev:$ARCH libssl-dev:$ARCH libcurl4-openssl-dev:$ARCH
  libzip-dev:$ARCH libfmt-dev:$ARCH libgtest-dev:$ARCH libgmock-dev:$ARCH
"

install_packages() {
    # The native tools and what the tests start (mosquitto, openssl, dockerd, ...).
    bash scripts/setup.sh
    local missing="" p
    for p in $PACKAGES; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing="$missing $p"
    done
    [ -z "$missing" ] && return 0
    dpkg --print-foreign-architectures | grep -qx "$ARCH" || dpkg --add-architecture "$ARCH"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    # shellcheck disable=SC2086
    apt-get install -y -qq --no-install-recommends $missing
}

print_sizes() {
    local tmp p
    tmp=$(mktemp -d)
    echo "Stripped armhf programs (bytes):"
    for p in $PROGRAMS; do
        "$TRIPLET-strip" -o "$tmp/$p" "$BUILD/bin/$p"
        printf '  %-15s %9s\n' "$p" "$(stat -c %s "$tmp/$p")"
    done
    rm -rf "$tmp"
}

install_packages
# The benchmarks measure the host, not the emulated device.
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-armhf.cmake \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DEDGE_WERROR=ON -DEDGE_BENCH=OFF
cmake --build "$BUILD" --parallel "$(nproc)"
# Tests and the programs they start run under qemu-arm (the toolchain's emulator); tests labelled
# native-only depend on what emulation cannot show and run in the native build only.
status=0
# The fault tests (20 broker restarts, 500 kills, full disks) time the agents against the
# clock; they run natively and under the sanitizers, not under emulation. The fleet run
# measures the host and runs natively only.
(cd "$BUILD" && ctest --output-on-failure --parallel "$(nproc)" --timeout 300 --label-exclude '^(native-only|faults|fleet)$') || status=$?
print_sizes
exit "$status"
