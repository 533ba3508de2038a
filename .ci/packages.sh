#!/bin/bash
# CI for the Debian package "edge-agents", amd64 and armhf: makes both with CPack, checks them
# with lintian, installs, upgrades, removes and purges each in a throwaway root (dpkg --root, the
# maintainer scripts run outside it with DPKG_ROOT), checks what is there at each step, has
# systemd-analyze verify the installed units and runs the installed programs with -version.
#
# The packages are made from the native build in build/ and the cross build in build-armhf/ when
# those exist, otherwise from build-pkg/ and build-pkg-armhf/, configured here; EDGE_PKG_NATIVE
# and EDGE_PKG_ARMHF name other build directories. The packages end up in build-pkg/debs/.
set -euo pipefail
cd "$(dirname "$0")/.."

readonly OUT=build-pkg/debs
readonly PROGRAMS="edge-commander edge-vitals edge-steward edge-watch edge-pulse edge-enroll"
readonly SERVICES="edge-commander edge-vitals edge-pulse edge-watch edge-steward"
readonly SETTINGS=/etc/ovra/device.config/agent.env
readonly DEVICE_CONFIG=/etc/ovra/device.config/config.json
readonly PASSWORD_WARNING="still holds the packaged broker password"
VERSION=$(sed -n 's/^project(edge-agents VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
readonly VERSION
# The host's tools, and what a cross build of our own needs.
readonly PACKAGES="lintian dpkg-dev file systemd binutils"
readonly ARMHF_PACKAGES="
  g++-arm-linux-gnueabihf binutils-arm-linux-gnueabihf qemu-user nlohmann-json3-dev
  libmosquitto-dev:armhf libpaho-mqttpp-dev:armhf libpaho-mqtt-dev:armhf libssl-dev:armhf libcurl4-openssl-dev:armhf
  libzip-dev:armhf libfmt-dev:armhf
"

fail() {
    echo "packages: $*" >&2
    exit 1
}

install_packages() {
    bash scripts/setup.sh
    local missing="" p
    for p in $PACKAGES $ARMHF_PACKAGES; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing="$missing $p"
    done
    [ -z "$missing" ] && return 0
    dpkg --print-foreign-architectures | grep -qx armhf || dpkg --add-architecture armhf
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    # shellcheck disable=SC2086
    apt-get install -y -qq --no-install-recommends $missing
}

# make_package DIR [cmake options...]: configures DIR if it is not yet, builds what the package
# holds and makes the package in $OUT.
make_package() {
    local dir=$1
    shift
    [ -f "$dir/CMakeCache.txt" ] ||
        cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DEDGE_WERROR=ON \
            -DEDGE_TESTS=OFF -DEDGE_BENCH=OFF "$@"
    # shellcheck disable=SC2086
    cmake --build "$dir" --parallel "$(nproc)" --target $PROGRAMS edge_package_docs
    cpack --config "$dir/CPackConfig.cmake" -G DEB -B "$OUT" >/dev/null
}

# expect_mode PATH MODE: PATH exists, belongs to root:root and has MODE (octal, e.g. 644).
expect_mode() {
    local got
    got=$(stat -c '%a %U:%G' "$1" 2>/dev/null) || fail "missing: $1"
    [ "$got" = "$2 root:root" ] || fail "$1: $got, expected $2 root:root"
}

# A root that holds nothing but dpkg's database and the device's own configuration file, which
# the package must leave alone.
new_root() {
    local root
    root=$(mktemp -d)
    mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/triggers" \
        "$root/etc/ovra/device.config"
    touch "$root/var/lib/dpkg/status" "$root/var/lib/dpkg/available"
    printf '{\n\t"assetcode": "A-1",\n\t"projectcode": "no_project"\n}' >"$root$DEVICE_CONFIG"
    cp "$root$DEVICE_CONFIG" "$root/device-config.orig"
    echo "$root"
}

# The libraries are not in the throwaway root, so dependencies are not checked there; apt checks
# them against the archive instead (check_depends).
root_dpkg() {
    local root=$1
    shift
    dpkg --root="$root" --force-script-chrootless --force-depends --force-confold \
        --log="$root/dpkg.log" "$@" >"$root/dpkg.out" 2>&1 || {
        cat "$root/dpkg.out" >&2
        fail "dpkg $* failed"
    }
}

device_config_untouched() {
    cmp -s "$1$DEVICE_CONFIG" "$1/device-config.orig" || fail "$2 changed $DEVICE_CONFIG"
}

check_contents() {
    local deb=$1
    dpkg-deb -c "$deb" | grep -q 'config\.json' && fail "$deb ships a device configuration"
    dpkg-deb -I "$deb" conffiles | grep -qx "$SETTINGS" || fail "$deb: $SETTINGS is not a conffile"
    dpkg-deb -I "$deb" conffiles | grep -qx /etc/logrotate.d/edge-agents || fail "$deb: the logrotate file is not a conffile"
    dpkg-deb -f "$deb" Recommends | grep -qw logrotate || fail "$deb does not recommend logrotate"
    # Loaded at run time, so only the explicit dependencies bring them.
    local lib
    for lib in libcurl4 libzip4; do
        dpkg-deb -f "$deb" Depends | grep -qw "$lib" || fail "$deb does not depend on $lib"
    done
    return 0
}

check_depends() {
    apt-get install --simulate -qq "./$1" >/dev/null || fail "$1: dependencies cannot be met from the archive"
}

check_installed() {
    local root=$1 arch_word=$2 p s d
    for p in $PROGRAMS; do
        expect_mode "$root/usr/bin/$p" 755
        file -b "$root/usr/bin/$p" | grep -q ', stripped' || fail "$p is not stripped"
    done
    for s in $SERVICES; do
        expect_mode "$root/lib/systemd/system/$s.service" 644
        [ -L "$root/etc/systemd/system/multi-user.target.wants/$s.service" ] || fail "$s.service is not enabled"
    done
    for d in /etc/ovra/cert /etc/ovra/inspector /usr/local/ovra/app; do expect_mode "$root$d" 755; done
    expect_mode "$root/etc/ovra/device.logs" 750
    expect_mode "$root/etc/logrotate.d/edge-agents" 644
    for s in edge-pulse edge-vitals edge-watch; do expect_mode "$root/lib/systemd/system/$s.service.d/sandbox.conf" 644; done
    expect_mode "$root/usr/lib/edge-agents/commander-restart" 755
    expect_mode "$root$SETTINGS" 600
    grep -qx 'OVRA_MQTT_USER=ovra' "$root$SETTINGS" || fail "agent.env: no broker user"
    grep -qx 'OVRA_MQTT_PASSWORD=.\+' "$root$SETTINGS" || fail "agent.env: no broker password"
    grep -qx "EDGE_ARCH=$arch_word" "$root$SETTINGS" || fail "agent.env: EDGE_ARCH is not $arch_word"
    grep -q '^OVRA_\(ROOT\|APP_DIR\|INSPECTOR_DIR\)=' "$root$SETTINGS" && fail "agent.env moves the directories"
    # The password is in the root-only settings file and nowhere else.
    local password
    password=$(sed -n 's/^OVRA_MQTT_PASSWORD=//p' "$root$SETTINGS")
    grep -rlF --exclude-dir=dpkg "$password" "$root" | grep -vx "$root$SETTINGS" && fail "the broker password is elsewhere too"
    device_config_untouched "$root" install
}

# systemd-analyze verify on the installed units, in a copy of the root with the host's system
# units added (the targets the units name). Warnings such as an unknown key or a value that
# cannot be parsed leave its exit status 0, so any output fails the check as well.
verify_units() {
    local root=$1 verify s units=""
    verify=$(mktemp -d)
    cp -a "$root/." "$verify/"
    cp -an /lib/systemd/system/. "$verify/lib/systemd/system/"
    for s in $SERVICES; do units="$units /lib/systemd/system/$s.service"; done
    # shellcheck disable=SC2086
    if ! systemd-analyze verify --root="$verify" $units >"$verify/verify.out" 2>&1 || [ -s "$verify/verify.out" ]; then
        cat "$verify/verify.out" >&2
        fail "systemd-analyze verify refused the units"
    fi
    rm -rf "$verify"
}

# run_version ROOT [EMULATOR]: each installed program names itself and this version.
run_version() {
    local root=$1 p got
    shift
    for p in $PROGRAMS; do
        got=$("$@" "$root/usr/bin/$p" -version) || fail "$p -version failed"
        [ "$got" = "$p $VERSION" ] || fail "$p -version: '$got'"
    done
}

# Upgrade (the same package again) keeps the administrator's settings; removal keeps them and
# masks the units; purge takes the settings and every trace of the units, never the device's files.
check_lifecycle() {
    local root=$1 deb=$2
    sed -i 's/^OVRA_MQTT_USER=.*/OVRA_MQTT_USER=edited/; s/^OVRA_MQTT_PASSWORD=.*/OVRA_MQTT_PASSWORD=site-own/' \
        "$root$SETTINGS"
    root_dpkg "$root" -i "$deb"
    grep -qx 'OVRA_MQTT_USER=edited' "$root$SETTINGS" || fail "an upgrade replaced the edited settings"
    grep -q "$PASSWORD_WARNING" "$root/dpkg.out" && fail "postinst warned about a password the site has set"
    root_dpkg "$root" -r edge-agents
    [ -e "$root/usr/bin/edge-pulse" ] && fail "remove left the programs"
    [ -f "$root$SETTINGS" ] || fail "remove took the settings"
    root_dpkg "$root" -P edge-agents
    [ -e "$root$SETTINGS" ] && fail "purge left the settings"
    [ -e "$root/usr/local/ovra" ] && fail "purge left the empty application root"
    if find "$root/etc/systemd" "$root/var/lib/systemd" -name 'edge-*' 2>/dev/null | grep -q .; then
        fail "purge left unit links or state"
    fi
    device_config_untouched "$root" "remove or purge"
}

check_package() {
    local deb=$1 arch_word=$2 root
    echo "== $deb"
    check_contents "$deb"
    check_depends "$deb"
    lintian --fail-on error,warning "$deb"
    root=$(new_root)
    # The root is an amd64 system too; an armhf package goes in as a foreign architecture.
    dpkg --root="$root" --add-architecture "$(dpkg-deb -f "$deb" Architecture)"
    root_dpkg "$root" -i "$deb"
    grep -q "$PASSWORD_WARNING" "$root/dpkg.out" || fail "postinst did not warn about the packaged broker password"
    check_installed "$root" "$arch_word"
    verify_units "$root"
    case "$deb" in
        *_amd64.deb) run_version "$root" ;;
        *_armhf.deb) if command -v qemu-arm >/dev/null; then run_version "$root" qemu-arm; fi ;;
    esac
    check_lifecycle "$root" "$deb"
    rm -rf "$root"
}

install_packages
rm -rf "$OUT"
mkdir -p "$OUT"

native=${EDGE_PKG_NATIVE:-build}
[ -f "$native/CMakeCache.txt" ] || native=build-pkg
armhf=${EDGE_PKG_ARMHF:-build-armhf}
[ -f "$armhf/CMakeCache.txt" ] || armhf=build-pkg-armhf
make_package "$native"
make_package "$armhf" -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-armhf.cmake

check_package "$OUT/edge-agents_${VERSION}_amd64.deb" amd
check_package "$OUT/edge-agents_${VERSION}_armhf.deb" arm
echo "Packages (bytes):"
for deb in "$OUT"/*.deb; do printf '  %-32s %9s\n' "$(basename "$deb")" "$(stat -c %s "$deb")"; done
