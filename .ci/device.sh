#!/bin/bash
# CI: the package on a booted device, for amd64 and for armhf (the devices' own architecture). A
# Debian 12 root (debootstrap --variant=minbase, from the mirror apt uses here) is booted with
# systemd-nspawn, systemd as PID 1; the freshly built package goes in with apt, the device gets its
# configuration and a local mosquitto its credentials, and the cloud side (mosquitto_sub and
# mosquitto_pub on this machine) checks what an operator relies on: the units under the real
# systemd, the sandbox, reports, commands, restarts, a broker outage, a deployment, log rotation,
# updates sent as commands (upgrade, downgrade, reinstall), a commanded reboot, a project change,
# remove and purge.
#
#   .ci/device.sh [amd64|armhf]            the stage for one architecture (amd64 when absent)
#   .ci/device.sh --prepare [amd64|armhf]  only make sure the device root is in the cache
#   .ci/device.sh --tools [amd64|armhf]    only install what this machine needs for it
#
# An armhf root runs under qemu-arm-static, registered with binfmt_misc with the F flag (the
# kernel opens the emulator once, so it need not exist inside the root); debootstrap's second
# stage runs under it too. What user-mode emulation cannot show is said in the output, not
# passed: the system call filters (the kernel sees the emulator's x86-64 calls, not the ARM
# program's, so they would not hold there) are checked on amd64 only.
#
# Runs as root. The bootstrapped roots, with the package's dependencies already in them, are kept
# as tarballs in $EDGE_DEVICE_CACHE (/var/cache/edge-agents-ci), named by a digest of what goes
# into them, so that a machine builds each once. A run's work lives in build-device/ARCH/, the
# root itself on a tmpfs: on ext4, the armhf mosquitto under emulation missed its conf.d (most
# likely its 32-bit readdir against 64-bit directory offsets; our programs use the large-file
# calls and are not affected). The container shares this machine's network, so the broker and
# the download server take free loopback ports, and both architectures can run at once. The
# container is always shut down on exit.
set -euo pipefail
cd "$(dirname "$0")/.."

PREPARE_ONLY=0 TOOLS_ONLY=0
case "${1:-}" in
--prepare)
    PREPARE_ONLY=1
    shift
    ;;
--tools)
    TOOLS_ONLY=1
    shift
    ;;
esac
readonly ARCH=${1:-amd64}
case "$ARCH" in
amd64 | armhf) ;;
*)
    echo "usage: $0 [--prepare|--tools] [amd64|armhf]" >&2
    exit 2
    ;;
esac
readonly PREPARE_ONLY TOOLS_ONLY
readonly WORK=$PWD/build-device/$ARCH
readonly ROOT=$WORK/root
readonly CACHE=${EDGE_DEVICE_CACHE:-/var/cache/edge-agents-ci}
VERSION=$(sed -n 's/^project(edge-agents VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
readonly DEB=build-pkg/debs/edge-agents_${VERSION}_${ARCH}.deb
# A version above the built one, for the upgrade.
readonly NEW_VERSION=$VERSION.1
readonly NEW_DEB=build-pkg/debs/edge-agents_${NEW_VERSION}_${ARCH}.deb
readonly SUITE=bookworm
readonly HOST_PACKAGES="debootstrap systemd-container mosquitto-clients zip openssl iproute2"
# What the checks use inside the device, and the package's dependencies (its Depends and
# Recommends), so that installing it needs no download; apt fetches what a changed package needs.
readonly DEVICE_PACKAGES="systemd,systemd-sysv,dbus,mosquitto,mosquitto-clients,busybox,python3\
,procps,logrotate,libcurl4,libzip4,libfmt9,libmosquitto1,libssl3"
readonly SERVICES="edge-commander edge-vitals edge-pulse edge-watch edge-steward"
readonly SANDBOXED="edge-vitals edge-pulse edge-watch"
readonly ASSET=device-1 PROJECT=site-a NEW_PROJECT=no_project BROKER_USER=site-agents
readonly SETTINGS=/etc/ovra/device.config/agent.env
readonly LOGS=/etc/ovra/device.logs
readonly CLOUD_LOG=$WORK/cloud.log
readonly PATH_INSIDE=/usr/sbin:/usr/bin:/sbin:/bin
START=$SECONDS
CURRENT="set-up"
NSPAWN_PID=""
INIT_PID=""
LISTENER_PID=""

step() {
    CURRENT=$*
    echo "--- $* ($((SECONDS - START)) s)"
}

fail() {
    echo "device: FAILED: $CURRENT: $*" >&2
    exit 1
}

# A loopback port that nothing listens on, from the range the kernel does not hand out itself;
# each architecture has its half, so that both stages can run at once.
free_port() {
    local port base=20000
    [ "$ARCH" = armhf ] && base=26000
    while :; do
        port=$((base + RANDOM % 6000))
        [ -z "$(ss -Hltn "( sport = :$port )")" ] && break
    done
    echo "$port"
}

# in_device COMMAND...: runs COMMAND inside the booted container, in all of its namespaces.
in_device() {
    nsenter -t "$INIT_PID" -a -- env -i PATH=$PATH_INSIDE LANG=C.UTF-8 "$@"
}

# within SECONDS COMMAND...: runs COMMAND every second until it succeeds, at most SECONDS long.
within() {
    local end=$((SECONDS + $1))
    shift
    until "$@" >/dev/null 2>&1; do
        [ "$SECONDS" -lt "$end" ] || return 1
        sleep 1
    done
}

# await SECONDS WHAT COMMAND...: within, or fails with WHAT.
await() {
    local limit=$1 what=$2
    shift 2
    within "$limit" "$@" || fail "$what (waited $limit s)"
}

install_host_tools() {
    local missing="" p
    for p in $HOST_PACKAGES $([ "$ARCH" = armhf ] && echo qemu-user-static); do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing="$missing $p"
    done
    [ -z "$missing" ] && return 0
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    # shellcheck disable=SC2086
    apt-get install -y -qq --no-install-recommends $missing
}

# The deb lines of the archives that apt uses on this machine, for the device's own apt.
# shellcheck disable=SC2016 # the $(...) are apt's own fields
device_sources() {
    apt-get indextargets --format '$(REPO_URI) $(RELEASE) $(COMPONENT)' 'Created-By: Packages' |
        awk -v suite="$SUITE" '$3 == "main" && $2 ~ "^" suite { print "deb " $1 " " $2 " main" }' | sort -u
}

# ARM programs run through qemu-arm-static, registered with the F flag: the kernel opens the
# emulator at registration, so it serves inside the device's root as well. An entry without the
# flag (which would look for the emulator inside the root) is registered again.
enable_emulation() {
    local conf=/usr/lib/binfmt.d/qemu-arm.conf entry=/proc/sys/fs/binfmt_misc/qemu-arm
    [ "$ARCH" = armhf ] || return 0
    [ -f "$conf" ] || fail "no $conf: qemu-user-static is not installed"
    [ -e /proc/sys/fs/binfmt_misc/register ] || mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc
    if [ -e "$entry" ] && ! grep -q '^flags: .*F' "$entry"; then
        echo "  binfmt_misc's qemu-arm entry lacks the F flag: registered again with it"
        echo -1 >"$entry"
    fi
    [ -e "$entry" ] || cat "$conf" >/proc/sys/fs/binfmt_misc/register
    grep -qx enabled "$entry" || fail "binfmt_misc's qemu-arm entry is disabled"
}

# build_root DIR MIRROR: a minimal Debian root with what the device needs. Under emulation the
# second stage takes about ten minutes on two cores: hence the cache.
build_root() {
    local dir=$1 mirror=$2
    if [ "$ARCH" = amd64 ]; then
        debootstrap --variant=minbase --include="$DEVICE_PACKAGES" "$SUITE" "$dir" "$mirror"
    else
        debootstrap --foreign --arch="$ARCH" --variant=minbase --include="$DEVICE_PACKAGES" \
            "$SUITE" "$dir" "$mirror"
        chroot "$dir" /debootstrap/debootstrap --second-stage
    fi
    rm -rf "$dir"/var/cache/apt/archives/*.deb "$dir"/var/lib/apt/lists/*
}

# What a root is made of, for its name in the cache: a change to any of it makes a new root.
root_key() {
    { echo "$ARCH $SUITE $DEVICE_PACKAGES"; declare -f build_root; } | sha256sum | cut -c1-16
}

# The cached root of this architecture, bootstrapped when it is missing (one run at a time per
# architecture; another waits for it). Sets ROOT_TARBALL. Owners are kept as numbers: the
# device's users (mosquitto, ...) need not have this machine's ids.
prepare_root() {
    local key mirror start=$SECONDS tmp=$WORK/bootstrap
    key=$(root_key)
    ROOT_TARBALL=$CACHE/root-$SUITE-$ARCH-$key.tar
    mkdir -p "$CACHE" "$WORK"
    exec 9>"$CACHE/root-$ARCH.lock"
    flock 9
    if [ -f "$ROOT_TARBALL" ]; then
        echo "  $ARCH root from the cache: $ROOT_TARBALL"
    else
        mirror=$(device_sources | awk -v suite="$SUITE" '$3 == suite { print $2; exit }')
        [ -n "$mirror" ] || fail "no $SUITE archive among apt's sources"
        enable_emulation
        unmount "$tmp"
        rm -rf "$tmp"
        mkdir -p "$tmp"
        mount -t tmpfs -o size=3g,mode=0755 edge-device-bootstrap "$tmp"
        build_root "$tmp" "$mirror" >"$WORK/debootstrap.log" 2>&1 || {
            tail -20 "$WORK/debootstrap.log" >&2
            [ -f "$tmp/debootstrap/debootstrap.log" ] && tail -20 "$tmp/debootstrap/debootstrap.log" >&2
            unmount "$tmp"
            fail "debootstrap of the $ARCH root from $mirror"
        }
        tar --numeric-owner -C "$tmp" -cf "$ROOT_TARBALL.part" .
        mv "$ROOT_TARBALL.part" "$ROOT_TARBALL"
        unmount "$tmp"
        rmdir "$tmp"
        find "$CACHE" -maxdepth 1 -name "root-$SUITE-$ARCH-*.tar" ! -name "${ROOT_TARBALL##*/}" -delete
        echo "  $ARCH root bootstrapped in $((SECONDS - start)) s, kept as $ROOT_TARBALL ($(du -m "$ROOT_TARBALL" | cut -f1) MiB)"
    fi
    flock -u 9
    exec 9>&-
}

unmount() {
    if mountpoint -q "$1"; then umount "$1" || umount -l "$1"; fi
}

# A fresh copy of the cached root on a tmpfs, with this machine's archives for its apt.
make_root() {
    unmount "$ROOT"
    rm -rf "$ROOT"
    mkdir -p "$ROOT"
    mount -t tmpfs -o size=3g,mode=0755 edge-device-root "$ROOT"
    tar --numeric-owner -C "$ROOT" -xf "$ROOT_TARBALL"
    device_sources >"$ROOT/etc/apt/sources.list"
    echo device >"$ROOT/etc/hostname"
}

# The device's broker: mosquitto on a loopback port with a password file, and the device's
# configuration naming it.
configure_device() {
    cat >"$ROOT/etc/mosquitto/conf.d/edge.conf" <<CONF
listener $BROKER_PORT 127.0.0.1
allow_anonymous false
password_file /etc/mosquitto/passwd
# The cloud's listener keeps its session (and what it missed) across outages and reboots.
queue_qos0_messages true
CONF
    mosquitto_passwd -c -b "$ROOT/etc/mosquitto/passwd" "$BROKER_USER" "$PASSWORD"
    chroot "$ROOT" chown mosquitto:mosquitto /etc/mosquitto/passwd
    chmod 0600 "$ROOT/etc/mosquitto/passwd"
    mkdir -p "$ROOT/etc/ovra/device.config"
    printf '{"assetcode": "%s", "projectcode": "%s", "mqtturl": "127.0.0.1:%s"}' "$ASSET" "$PROJECT" \
        "$BROKER_PORT" >"$ROOT/etc/ovra/device.config/config.json"
    # The sample application, served inside the device for the deployment.
    mkdir -p "$ROOT/srv/store/apps"
    (cd scripts/demo-app && zip -qr "$ROOT/srv/store/apps/vision.zip" vision)
    cp "$DEB" "$ROOT/root/"
}

# Boots the container and waits until systemd has started everything.
boot() {
    (
        enter_own_cgroup
        exec systemd-nspawn -b -D "$ROOT" --register=no --keep-unit
    ) >>"$WORK/console.log" 2>&1 </dev/null &
    NSPAWN_PID=$!
    INIT_PID=""
    await 60 "the container's systemd did not start" find_init
    await 120 "the container did not finish booting" booted
}

# With --keep-unit the container runs in the control group nspawn starts in, and its systemd
# makes its units' groups beneath: two devices booted from the same group (both architectures at
# once) would share edge-commander.service's group, and each would wait for, or stop, the other's
# processes. Each architecture's device gets a group of its own, in every hierarchy mounted.
readonly CGROUP=edge-device-$ARCH
enter_own_cgroup() {
    local fs
    for fs in /sys/fs/cgroup /sys/fs/cgroup/unified /sys/fs/cgroup/systemd; do
        [ -f "$fs/cgroup.procs" ] || continue
        mkdir -p "$fs/$CGROUP"
        echo "$BASHPID" >"$fs/$CGROUP/cgroup.procs"
    done
}

remove_own_cgroup() {
    local fs
    for fs in /sys/fs/cgroup /sys/fs/cgroup/unified /sys/fs/cgroup/systemd; do
        [ -d "$fs/$CGROUP" ] && find "$fs/$CGROUP" -depth -type d -exec rmdir {} + 2>/dev/null
    done
    return 0
}

# systemd has finished starting units; a unit that failed does not hold the checks up.
booted() {
    case "$(in_device systemctl is-system-running --wait 2>/dev/null)" in
        running | degraded) return 0 ;;
        *) return 1 ;;
    esac
}

find_init() {
    INIT_PID=$(pgrep -P "$NSPAWN_PID" -x systemd | head -1)
    [ -n "$INIT_PID" ] && in_device true
}

shutdown_container() {
    [ -n "$NSPAWN_PID" ] && kill -0 "$NSPAWN_PID" 2>/dev/null || return 0
    in_device systemctl poweroff >/dev/null 2>&1 || kill -TERM "$NSPAWN_PID" 2>/dev/null || true
    for _ in $(seq 30); do
        kill -0 "$NSPAWN_PID" 2>/dev/null || break
        sleep 1
    done
    kill -KILL "$NSPAWN_PID" 2>/dev/null || true
    wait "$NSPAWN_PID" 2>/dev/null || true
}

teardown() {
    local status=$?
    [ -n "$LISTENER_PID" ] && kill "$LISTENER_PID" 2>/dev/null
    shutdown_container
    remove_own_cgroup
    if [ "$status" -ne 0 ] && [ -d "$ROOT$LOGS" ]; then
        # The root goes with its tmpfs: the agents' logs are kept, and the end of edge-commander's shown.
        rm -rf "$WORK/device-logs"
        cp -r "$ROOT$LOGS" "$WORK/device-logs"
        echo "--- the end of edge-commander.log (all the agents' logs are in $WORK/device-logs)"
        tail -n 30 "$WORK/device-logs/edge-commander.log" 2>/dev/null || true
    fi
    unmount "$ROOT"
    echo "=== $ARCH device stage: $([ "$status" -eq 0 ] && echo passed || echo failed) in $((SECONDS - START)) s"
    exit "$status"
}

# The cloud side: one subscriber for everything the device publishes, one "topic payload" line
# each. Its session is kept by the broker (saved across the device's reboot), so that what is
# published before it has reconnected, such as the reboot notice, waits for it.
start_listener() {
    mosquitto_sub -h 127.0.0.1 -p "$BROKER_PORT" -u "$BROKER_USER" -P "$PASSWORD" -v -t 'ovracloud/#' \
        -i edge-ci-cloud -c -q 1 \
        >>"$CLOUD_LOG" 2>>"$WORK/listener.err" &
    LISTENER_PID=$!
}

listener_alive() {
    kill -0 "$LISTENER_PID" 2>/dev/null || start_listener
}

mark() { wc -l <"$CLOUD_LOG"; }

# messages MARK KIND [PROJECT]: the messages on the kind's topic after MARK.
messages() {
    tail -n +"$(($1 + 1))" "$CLOUD_LOG" | grep -F "ovracloud/${3:-$PROJECT}/$ASSET/tavik/$2 "
}

# seen MARK KIND [PATTERN] [PROJECT]: a message on the kind's topic after MARK matches PATTERN
# (an extended regular expression).
seen() { messages "$1" "$2" "${4:-}" | grep -qE -- "${3:-}"; }

# expect SECONDS MARK KIND [TEXT] [PROJECT]
expect() {
    local limit=$1
    shift
    await "$limit" "no message on $2${3:+ matching $3}" seen "$@"
}

# ask KIND PAYLOAD [PROJECT]: a request from the cloud.
ask() {
    mosquitto_pub -h 127.0.0.1 -p "$BROKER_PORT" -u "$BROKER_USER" -P "$PASSWORD" -q 1 \
        -t "ovracloud/${3:-$PROJECT}/$ASSET/tavik/$1/request" -m "$2"
}

# command ID TYPE CMDINFO [SUBTYPE]: a command to edge-commander.
command() {
    ask control "{\"cmdType\":\"$2\",\"subCmdType\":\"${4:-}\",\"requestId\":\"$1\",\"cmdInfo\":$3}"
}

main_pid() { in_device systemctl show -p MainPID --value "$1"; }
unit_state() { in_device systemctl is-active "$1" || true; }

all_active() {
    local s
    for s in $SERVICES; do [ "$(unit_state "$s")" = active ] || return 1; done
}

expect_all_active() {
    within 60 all_active ||
        fail "not all of $SERVICES active after 60 s: $(for s in $SERVICES; do printf '%s=%s ' "$s" "$(unit_state "$s")"; done)"
}

pid_changed() {
    local now
    now=$(main_pid "$1")
    [ -n "$now" ] && [ "$now" != 0 ] && [ "$now" != "$2" ] && [ "$(unit_state "$1")" = active ]
}

# answered MARK ID PATTERN: the commander's answer to request ID matches PATTERN.
answered() { messages "$1" control/response | grep -F "\"requestId\":\"$2\"" | grep -qE -- "$3"; }

no_agents() { ! in_device pgrep '^edge-' >/dev/null; }

# The built package repacked with a higher version: the same programs in new files, which is
# what an upgrade changes for the services that run them.
make_newer_package() {
    rm -rf "$WORK/repack"
    dpkg-deb -R "$DEB" "$WORK/repack"
    sed -i "s/^Version: .*/Version: $NEW_VERSION/" "$WORK/repack/DEBIAN/control"
    dpkg-deb -b "$WORK/repack" "$ROOT/root/$(basename "$NEW_DEB")" >/dev/null
    rm -rf "$WORK/repack"
}

# on_new_programs: every service runs from the files that the last dpkg run installed, started
# after that run. A program replaced under a running process shows as "(deleted)" in its maps;
# the maps rather than /proc/PID/exe, which under emulation names the emulator.
on_new_programs() {
    local s pid maps
    for s in $SERVICES; do
        pid=$(main_pid "$s")
        [ -n "$pid" ] && [ "$pid" != 0 ] && [ "$pid" != "${before[$s]}" ] || return 1
        maps=$(in_device cat "/proc/$pid/maps") || return 1
        grep -q " /usr/bin/$s\$" <<<"$maps" || return 1
        ! grep -q " /usr/bin/$s (deleted)" <<<"$maps" || return 1
    done
}

program_files() {
    local s pid
    for s in $SERVICES; do
        pid=$(main_pid "$s")
        printf '%s=%s ' "$s" "$(in_device grep -m1 -o " /usr/bin/$s.*" "/proc/$pid/maps" 2>&1)"
    done
}

# status_field PID NAME: a field of /proc/PID/status inside the device.
# shellcheck disable=SC2016 # awk's own fields
status_field() { in_device awk -v f="$2:" '$1 == f { print $2 }' "/proc/$1/status"; }

# The sandboxed services run without new privileges, with only their capabilities, in a mount
# namespace of their own where the system is read-only, and (amd64) under a system call filter of
# their own: more filters than edge-commander, which runs under the container's alone.
check_sandbox() {
    local s pid caps want mnt root_options filters base_filters seccomp
    mnt=$(in_device readlink /proc/1/ns/mnt)
    base_filters=$(status_field "$(main_pid edge-commander)" Seccomp_filters)
    for s in $SANDBOXED; do
        pid=$(main_pid "$s")
        want=0000000000000000
        # CAP_DAC_READ_SEARCH and CAP_SYS_PTRACE, to read every process's open files.
        [ "$s" = edge-vitals ] && want=0000000000080004
        [ "$(status_field "$pid" NoNewPrivs)" = 1 ] || fail "$s may gain privileges (NoNewPrivs is not 1)"
        caps=$(status_field "$pid" CapBnd)
        [ "$caps" = "$want" ] || fail "$s has the capability bounding set $caps, not $want"
        [ "$(status_field "$pid" CapEff)" = "$want" ] || fail "$s has the effective capabilities $(status_field "$pid" CapEff)"
        [ "$(in_device readlink "/proc/$pid/ns/mnt")" != "$mnt" ] || fail "$s shares PID 1's mount namespace"
        # shellcheck disable=SC2016 # awk's own fields
        root_options=$(in_device awk '$5 == "/" { o = $6 } END { print o }' "/proc/$pid/mountinfo")
        [[ "$root_options" == ro* ]] || fail "$s sees / mounted $root_options, not read-only"
        if [ "$ARCH" = amd64 ]; then
            filters=$(status_field "$pid" Seccomp_filters)
            [ "${filters:-0}" -gt "${base_filters:-0}" ] ||
                fail "$s runs under $filters system call filters, no more than edge-commander's $base_filters"
            seccomp="$((filters - base_filters)) system call filters of its own"
        else
            seccomp="system call filters not checked: under emulation the kernel sees the emulator's x86-64 calls, not the ARM program's (checked on amd64)"
        fi
        printf '  %-12s no new privileges, capabilities %s, own mount namespace, / read-only; %s\n' \
            "$s" "$caps" "$seccomp"
    done
}

# memory_of PID: "RSS PSS PRIVATE" in kB. Private is what the process has written itself, its
# anonymous pages: the root lives on a tmpfs, where every mapped page of a program or library
# counts as dirty, so Private_Dirty would add the library pages that no other process maps. Under
# emulation only the ARM program's own memory counts: qemu-arm keeps the guest's 4 GiB at the
# bottom of the address space (start addresses of at most eight hex digits), and its own code,
# heap and translated code above.
memory_of() {
    in_device cat "/proc/$1/smaps" | awk -v guest="$([ "$ARCH" = armhf ] && echo 1 || echo 0)" '
        /^[0-9a-f]+-[0-9a-f]+ / { split($1, r, "-"); inside = !guest || length(r[1]) <= 8; next }
        inside && $1 == "Rss:" { rss += $2 }
        inside && $1 == "Pss:" { pss += $2 }
        inside && $1 == "Anonymous:" { private += $2 }
        END { print rss + 0, pss + 0, private + 0 }'
}

# The memory of each agent, as it stands after the stage's work so far.
report_memory() {
    local s pid rss pss private total=0
    printf '  %-16s %8s %8s %8s\n' agent "RSS kB" "PSS kB" "private"
    for s in $SERVICES; do
        pid=$(main_pid "$s")
        if [ "$ARCH" = armhf ] && ! in_device grep -qE "^[0-9a-f]{1,8}-.* /usr/bin/$s\$" "/proc/$pid/maps"; then
            fail "$s's program is not mapped in the low 4 GiB where qemu-arm keeps the guest"
        fi
        read -r rss pss private < <(memory_of "$pid")
        total=$((total + pss))
        printf '  %-16s %8s %8s %8s\n' "$s" "$rss" "$pss" "$private"
    done
    printf '  %-16s %8s %8s\n' "five, PSS" "" "$total"
}

# shellcheck disable=SC2016 # dpkg-query's own fields
package_state() { in_device dpkg-query -W -f='${Status} ${Version}' edge-agents; }

# upgrade_through_commander ID VERSION SHELL-COMMAND: the package installed by a shell command
# that edge-commander carries out, as an operator updates a device from the cloud.
upgrade_through_commander() {
    local id=$1 version=$2 cmd=$3 s
    CURRENT="$cmd"
    for s in $SERVICES; do before[$s]=$(main_pid "$s"); done
    m=$(mark)
    command "$id" bash "{\"cmd\":\"$cmd\"}"
    await 120 "no answer with dpkg's output" answered "$m" "$id" "Setting up edge-agents \\($version\\)"
    answered "$m" "$id" "edge-commander restarts on the new programs once this command has ended" ||
        fail "postinst did not hand edge-commander's restart on: $(messages "$m" control/response)"
    within 60 on_new_programs || fail "not every service runs the new programs after 60 s: $(program_files)"
    [ "$(package_state)" = "install ok installed $version" ] || fail "dpkg -s: $(package_state)"
    [ -z "$(in_device dpkg --audit)" ] || fail "dpkg --audit: $(in_device dpkg --audit)"
    [ "$(messages "$m" control/response | grep -cF "\"requestId\":\"$id\"")" = 1 ] ||
        fail "$id was not answered exactly once: $(messages "$m" control/response)"
    command "$id-after" bash '{"cmd":"echo after"}'
    await 30 "no answer to the command after the upgrade" answered "$m" "$id-after" after
    printf '  %s: answered, %s, all five on the new programs\n' "$cmd" "$version"
}

# connected NAME: a process of that name holds a connection to the broker (the container shares
# this machine's network, so ss sees it from here).
connected() {
    ss -Htnp state established "( dport = :$BROKER_PORT )" | grep -qF "((\"$1\","
}

log_fresh() {
    local f=$ROOT$LOGS/edge-commander.log
    [ -s "$f" ] && [ "$(head -c 1 "$f" | od -An -c | tr -d ' ')" = "[" ]
}

[ "$(id -u)" -eq 0 ] || fail "the device stage runs as root"
if [ "$TOOLS_ONLY" = 1 ]; then
    install_host_tools
    exit 0
fi
if [ "$PREPARE_ONLY" = 1 ]; then
    install_host_tools
    prepare_root
    exit 0
fi
[ -f "$DEB" ] || fail "no package $DEB: run .ci/packages.sh first"
mkdir -p "$WORK"
: >"$WORK/console.log"
: >"$CLOUD_LOG"
trap teardown EXIT

step "host tools and the $ARCH device root"
install_host_tools
prepare_root
enable_emulation
BROKER_PORT=$(free_port)
PASSWORD=$(openssl rand -hex 16)
make_root
configure_device

step "boot"
boot

step "install the package with apt"
# The root holds the package's dependencies; apt fetches its lists only when something is missing.
install_deb() { in_device env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "/root/$(basename "$DEB")"; }
if ! install_deb >"$WORK/apt.log" 2>&1; then
    in_device apt-get update -qq >>"$WORK/apt.log" 2>&1 || fail "apt-get update in the device: $(tail -3 "$WORK/apt.log")"
    install_deb >>"$WORK/apt.log" 2>&1 || fail "apt-get install: $(tail -5 "$WORK/apt.log")"
fi
grep -q "still holds the packaged broker password" "$WORK/apt.log" || fail "postinst did not warn about the packaged password"
[ -d "$ROOT/usr/local/ovra/app" ] || fail "no application root /usr/local/ovra/app"
[ "$(stat -c %a "$ROOT$LOGS")" = 750 ] || fail "$LOGS is not 0750"
sed -i "s/^OVRA_MQTT_USER=.*/OVRA_MQTT_USER=$BROKER_USER/; s/^OVRA_MQTT_PASSWORD=.*/OVRA_MQTT_PASSWORD=$PASSWORD/" \
    "$ROOT$SETTINGS"

step "all five units active after systemctl start"
start_listener
# shellcheck disable=SC2086
in_device systemctl start $SERVICES
expect_all_active

step "heartbeat, health and a shell command answered"
m=0
expect 30 $m heartbeat '"heartbeat":"OK"'
expect 30 $m health
# The machine the commands run on, as uname tells it: armv7l is the ARM userland under qemu-arm.
machine=x86_64
[ "$ARCH" = armhf ] && machine=armv7l
# shellcheck disable=SC2016 # expanded by the device's shell
command dev-bash bash '{"cmd":"echo device-ok $(uname -m)"}'
await 30 "no answer to the shell command naming $machine" answered $m dev-bash "device-ok $machine"
await 30 "edge-vitals wrote no inspector file under its sandbox" test -s "$ROOT/etc/ovra/inspector/data.json"
for f in "$ROOT$LOGS"/*.log; do [ "$(stat -c %a "$f")" = 640 ] || fail "$f is not 0640"; done

step "the sandbox of $SANDBOXED, seen from inside"
in_device grep -lE '^(LoadCredential|SetCredential)' /lib/systemd/system/edge-*.service >"$WORK/credentials" 2>/dev/null || true
# systemd cannot set up credentials under emulation; on a device they would work, but a unit
# that takes one would fail here without saying why.
[ ! -s "$WORK/credentials" ] || fail "units use systemd credentials: $(cat "$WORK/credentials")"
check_sandbox

step "SIGKILL: every service restarted by systemd"
declare -A before
for s in $SERVICES; do
    before[$s]=$(main_pid "$s")
    in_device kill -KILL "${before[$s]}"
done
for s in $SERVICES; do await 60 "$s was not restarted after SIGKILL" pid_changed "$s" "${before[$s]}"; done

step "systemctl stop: inactive, not failed"
# shellcheck disable=SC2086
in_device systemctl stop $SERVICES
for s in $SERVICES; do
    state=$(unit_state "$s")
    # The services end on SIGINT, which systemd counts as a clean end.
    [ "$state" = inactive ] || fail "$s is $state after systemctl stop"
done
# shellcheck disable=SC2086
in_device systemctl start $SERVICES
expect_all_active

step "deployment of the sample application under the real systemd"
store_port=$(free_port)
in_device systemd-run -q --unit=app-store python3 -m http.server "$store_port" --bind 127.0.0.1 --directory /srv
await 30 "the download server did not start" bash -c "exec 3<>/dev/tcp/127.0.0.1/$store_port"
deploy_info="{\"appId\":\"7\",\"appName\":\"vision\",\"app\":\"vision\",\"fileType\":\"zip\",\"fileUrl\":\"http://127.0.0.1:$store_port/store/apps/vision.zip\"}"
m=$(mark)
command dev-deploy deploy "$deploy_info" appDeploy
await 60 "no successful answer to the deployment" answered "$m" dev-deploy "vision's appDeploy successed"
[ -f "$ROOT/etc/systemd/system/vision.service" ] || fail "no unit file vision.service"
[ "$(unit_state vision)" = active ] || fail "vision.service is $(unit_state vision)"
app_pid=$(main_pid vision)
seen "$m" control/response "\"pid\":${app_pid}[,}]" || fail "the deployment answer does not carry MainPID $app_pid"
expect 30 "$m" apps/health "\"pid\":${app_pid}[,}]"

step "pid, appStop, appStart, appDelete against the real systemctl"
app_cmd="{\"appId\":\"7\",\"appName\":\"vision\"}"
command dev-pid pid "$app_cmd"
await 30 "pid: no answer with $app_pid" answered "$m" dev-pid "\"pid\":${app_pid}[,}]"
command dev-stop deploy "$app_cmd" appStop
await 30 "appStop: no answer" answered "$m" dev-stop "vision's appStop successed."
[ "$(unit_state vision)" = inactive ] || fail "appStop left vision.service $(unit_state vision)"
command dev-start deploy "$app_cmd" appStart
await 30 "appStart: no answer" answered "$m" dev-start "vision's appStart successed."
app_pid=$(main_pid vision)
[ "$app_pid" != 0 ] || fail "appStart: vision.service has no main process"
seen "$m" control/response "\"pid\":${app_pid}[,}]" || fail "appStart: the answer does not carry MainPID $app_pid"
command dev-delete deploy "$app_cmd" appDelete
await 30 "appDelete: no answer" answered "$m" dev-delete "vision's appDelete successed."
[ ! -e "$ROOT/etc/systemd/system/vision.service" ] || fail "appDelete left the unit file"
[ ! -e "$ROOT/usr/local/ovra/app/vision_7" ] || fail "appDelete left the application directory"
[ "$(unit_state vision)" != active ] || fail "appDelete left vision.service running"
# Deployed again, it stays for the reboot and the purge below.
m=$(mark)
command dev-redeploy deploy "${deploy_info/\"7\"/\"8\"}" appDeploy
await 60 "no successful answer to the second deployment" answered "$m" dev-redeploy "vision's appDeploy successed"
in_device systemctl stop app-store

step "broker stopped for 30 s: every service reconnects"
for s in $SERVICES; do before[$s]=$(main_pid "$s"); done
in_device systemctl stop mosquitto
sleep 30
in_device systemctl start mosquitto
listener_alive
# A session is back within max(16 s, the outage's length) of the broker's return.
for s in $SERVICES; do
    await 60 "$s has no broker connection after the outage" connected "$s"
    [ "$(main_pid "$s")" = "${before[$s]}" ] || fail "$s was restarted instead of reconnecting"
done
m=$(mark)
expect 60 "$m" heartbeat
expect 60 "$m" health
expect 60 "$m" apps/health
command dev-after-outage bash '{"cmd":"echo back"}'
await 60 "edge-commander did not answer after the outage" answered "$m" dev-after-outage back

step "log rotation: the agents go on writing into the fresh file"
in_device logrotate -f /etc/logrotate.d/edge-agents || fail "logrotate failed"
[ -s "$ROOT$LOGS/edge-commander.log.1" ] || fail "no rotated edge-commander.log.1"
m=$(mark)
command dev-after-rotation bash '{"cmd":"echo rotated"}'
await 30 "no answer after the rotation" answered "$m" dev-after-rotation rotated
await 30 "edge-commander does not write into the fresh log from its start" log_fresh
[ "$(stat -c %a "$ROOT$LOGS/edge-commander.log")" = 640 ] || fail "the fresh log is not 0640"

step "memory of each agent after $((SECONDS - START)) s of the stage$([ "$ARCH" = armhf ] && echo ", the ARM programs' own (not the emulator's)")"
report_memory

step "updates sent as shell commands: upgrade, downgrade, reinstall"
make_newer_package
old_deb=/root/$(basename "$DEB") new_deb=/root/$(basename "$NEW_DEB")
# 2>&1, as an operator sends it: the answer carries standard output only.
upgrade_through_commander dev-upgrade-dpkg "$NEW_VERSION" "dpkg -i $new_deb 2>&1"
upgrade_through_commander dev-downgrade-apt "$VERSION" "apt-get install -y --allow-downgrades $old_deb 2>&1"
upgrade_through_commander dev-upgrade-apt "$NEW_VERSION" "apt-get install -y $new_deb 2>&1"
upgrade_through_commander dev-reinstall-dpkg "$NEW_VERSION" "dpkg -i $new_deb 2>&1"
grep -qF "[MAIN] edge-commander $VERSION started" "$ROOT$LOGS/edge-commander.log" ||
    fail "edge-commander's log has no line naming its version"

step "systemctl restart edge-commander sent as a systemd command: answered"
m=$(mark)
pid=$(main_pid edge-commander)
command dev-self-restart systemd '{"cmd":"restart","service":"edge-commander"}'
await 60 "edge-commander was not restarted" pid_changed edge-commander "$pid"
await 60 "the restart command was not answered" answered "$m" dev-self-restart \
    'cut off by a restart of the agent|"statusCode":200'
messages "$m" control/response | grep -F '"requestId":"dev-self-restart"' | sed 's/^/  /'

step "reboot commanded through edge-commander"
m=$(mark)
command dev-reboot bash '{"cmd":"reboot"}'
status=0
wait "$NSPAWN_PID" || status=$?
[ "$status" -eq 133 ] || fail "the container ended with status $status, not 133 (reboot)"
boot
listener_alive
expect_all_active
await 60 "no 'reboot completed.' answer after the restart" answered "$m" dev-reboot "reboot completed."
[ "$(unit_state vision)" = active ] || fail "the deployed application did not start at boot"

step "project change: the other agents restarted by the real systemctl"
for s in $SERVICES; do before[$s]=$(main_pid "$s"); done
m=$(mark)
ask register-project "{\"projectCode\":\"$NEW_PROJECT\"}"
expect 60 "$m" register-project/response '"succeed":1'
for s in edge-commander edge-vitals edge-pulse edge-watch; do
    await 60 "$s was not restarted by the project change" pid_changed "$s" "${before[$s]}"
done
[ "$(main_pid edge-steward)" = "${before[edge-steward]}" ] || fail "edge-steward was restarted"
expect 30 "$m" heartbeat "" "$NEW_PROJECT"

step "sandboxing: systemd-analyze security"
for s in $SERVICES; do
    printf '  %-16s %s\n' "$s" "$(in_device systemd-analyze security --no-pager "$s.service" | sed -n 's/.*exposure level for [^:]*: //p')"
done

step "dpkg -r and dpkg -P: units stopped and gone, no agent left"
in_device dpkg -r edge-agents >"$WORK/dpkg.log" 2>&1 || fail "dpkg -r: $(tail -3 "$WORK/dpkg.log")"
for s in $SERVICES; do
    [ ! -e "$ROOT/lib/systemd/system/$s.service" ] || fail "dpkg -r left $s.service"
    state=$(unit_state "$s")
    [ "$state" != active ] || fail "$s still active after dpkg -r"
done
await 15 "agent processes left after dpkg -r" no_agents
in_device dpkg -P edge-agents >>"$WORK/dpkg.log" 2>&1 || fail "dpkg -P: $(tail -3 "$WORK/dpkg.log")"
[ ! -e "$ROOT$SETTINGS" ] || fail "dpkg -P left $SETTINGS"
[ -f "$ROOT/etc/ovra/device.config/config.json" ] || fail "dpkg -P took the device configuration"
[ "$(unit_state vision)" = active ] || fail "the deployed application stopped with the purge"
