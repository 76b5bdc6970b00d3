#!/bin/sh
# The installed tree: `cmake --install` into a DESTDIR puts every file of an
# installed daemon in place with its mode; the systemd unit passes
# `systemd-analyze verify`; the activation file starts what the unit starts;
# a dbus-daemon loads the installed policy; and an application outside this
# project embeds its identity note with the installed CMake helper.
#
# usage: install_tree_test.sh BUILD_DIR
# The destinations come from BUILD_DIR's cache.
set -eu

build=$1
work=$(mktemp -d)
bus_pid=""
cleanup() {
    [ -n "$bus_pid" ] && kill "$bus_pid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

cache() {
    sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"
}
prefix=$(cache CMAKE_INSTALL_PREFIX)
libexec=$(cache ORVEL_LIBEXEC_DIR)
logdir=$(cache ORVEL_LOG_DIR)
unitdir=$(cache ORVEL_SYSTEMD_UNIT_DIR)
confdir=$(cache ORVEL_DBUS_SYSTEM_CONF_DIR)
servicesdir=$(cache ORVEL_DBUS_SYSTEM_SERVICES_DIR)
interfacesdir=$(cache ORVEL_DBUS_INTERFACES_DIR)

dest="$work/root"
DESTDIR="$dest" cmake --install "$build" >"$work/install.log" 2>&1 || {
    cat "$work/install.log" >&2
    fail "cmake --install"
    exit 1
}

daemon="$libexec/com.orvel.device-helper"
unit="$unitdir/com.orvel.device-helper.service"
activation="$servicesdir/com.orvel.device-helper.service"

# Every file with its mode.
while read -r path mode; do
    if ! [ -f "$dest$path" ]; then
        fail "$path is not installed"
    elif [ "$(stat -c %a "$dest$path")" != "$mode" ]; then
        fail "$path has mode $(stat -c %a "$dest$path"), expected $mode"
    fi
done <<EOF
$daemon 755
$unit 644
$activation 644
$confdir/com.orvel.device-helper.conf 644
$interfacesdir/com.orvel.DeviceHelper.xml 644
$prefix/share/orvel/cmake/OrvelClientIdentity.cmake 644
EOF

# The installed daemon runs: all its libraries resolve and it answers a bad
# option with its usage and status 2, without touching any log directory.
if ldd "$dest$daemon" | grep -q "not found"; then
    fail "the daemon's libraries do not resolve: $(ldd "$dest$daemon" | grep 'not found')"
fi
status=0
"$dest$daemon" --no-such-option 2>"$work/usage" || status=$?
[ "$status" -eq 2 ] || fail "a bad option gave status $status, expected 2"
grep -q "usage: .*--log-dir DIR" "$work/usage" || fail "no usage line for a bad option"

# The unit: what the service manager must know, then systemd's own check
# (with the command pointed at the staged executable, since nothing is
# installed at the real path here).
unit_value() {
    sed -n "s/^$1=//p" "$dest$unit"
}
while read -r key expected; do
    [ "$(unit_value "$key")" = "$expected" ] || fail "unit $key is '$(unit_value "$key")', expected '$expected'"
done <<EOF
Type dbus
BusName com.orvel.device-helper
ExecStart $daemon
User root
Restart always
StandardOutput append:$logdir/device_helper_stdout.log
StandardError append:$logdir/device_helper_stderr.log
EOF
if command -v systemd-analyze >/dev/null; then
    sed "s#^ExecStart=.*#ExecStart=$dest$daemon#" "$dest$unit" >"$work/com.orvel.device-helper.service"
    if ! systemd-analyze verify --man=no "$work/com.orvel.device-helper.service" >"$work/verify.log" 2>&1; then
        cat "$work/verify.log" >&2
        fail "systemd-analyze verify"
    fi
else
    echo "note: systemd-analyze not installed; the unit is not verified" >&2
fi

# The activation file names the bus name, the same program and the unit.
activation_value() {
    sed -n "s/^$1=//p" "$dest$activation"
}
[ "$(activation_value Name)" = "com.orvel.device-helper" ] || fail "activation Name"
[ "$(activation_value Exec)" = "$daemon" ] || fail "activation Exec is '$(activation_value Exec)'"
[ "$(activation_value User)" = "root" ] || fail "activation User"
[ "$(activation_value SystemdService)" = "com.orvel.device-helper.service" ] || fail "activation SystemdService"

# A dbus-daemon loads the installed policy (a file it cannot parse stops it).
cat >"$work/bus.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <auth>EXTERNAL</auth>
  <listen>unix:path=$work/bus_socket</listen>
  <policy context="default"><allow user="*"/></policy>
  <include>$dest$confdir/com.orvel.device-helper.conf</include>
</busconfig>
EOF
dbus-daemon --config-file="$work/bus.conf" --nofork --print-address=1 >"$work/address" 2>"$work/bus.log" &
bus_pid=$!
tries=0
while ! [ -s "$work/address" ] && kill -0 "$bus_pid" 2>/dev/null && [ $tries -lt 100 ]; do
    tries=$((tries + 1))
    sleep 0.05
done
[ -s "$work/address" ] || fail "dbus-daemon does not start with the installed policy: $(cat "$work/bus.log")"

# An application elsewhere uses the installed helper and gets its note.
mkdir -p "$work/app"
cat >"$work/app/CMakeLists.txt" <<EOF
cmake_minimum_required(VERSION 3.16)
project(identity_consumer C)
include($dest$prefix/share/orvel/cmake/OrvelClientIdentity.cmake)
add_executable(consumer main.c)
orvel_embed_client_identity(TARGET consumer IDENTIFIER com.example.viewer TEAM EXAMPLETEAM)
EOF
echo 'int main(void) { return 0; }' >"$work/app/main.c"
if cmake -S "$work/app" -B "$work/app/build" >"$work/app.log" 2>&1 &&
    cmake --build "$work/app/build" >>"$work/app.log" 2>&1; then
    notes=$(readelf -n "$work/app/build/consumer")
    echo "$notes" | grep -q "ORVEL" || fail "the consumer has no ORVEL note"
    objcopy -O binary --only-section=.note.orvel.identity "$work/app/build/consumer" "$work/note.bin"
    tr '\0' '\n' <"$work/note.bin" | grep -qx "com.example.viewer" ||
        fail "the consumer's note does not carry its identifier"
    tr '\0' '\n' <"$work/note.bin" | grep -qx "EXAMPLETEAM" || fail "the consumer's note does not carry its team"
else
    cat "$work/app.log" >&2
    fail "a project using the installed identity helper does not build"
fi

if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed" >&2
    exit 1
fi
echo "installed tree: all checks passed"
