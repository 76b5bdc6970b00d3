#!/bin/sh
# The installed tree: `cmake --install --prefix /opt/orvel` into a DESTDIR
# writes nothing outside the prefix, and puts every file of an installed
# daemon in place with its mode; the systemd unit passes `systemd-analyze
# verify` and its sandbox rates at most 5.0 in `systemd-analyze security`;
# the activation file starts what the unit starts; a dbus-daemon loads the
# installed policy; an application outside this project finds the client
# library's CMake package (target and identity helper) and its pkg-config
# file; the client component alone brings what the pkg-config file names.
#
# usage: install_tree_test.sh BUILD_DIR
# The directories below the prefix come from BUILD_DIR's cache.
set -eu

build=$1
prefix=/opt/orvel
exposure_goal=5.0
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
# A directory of the cache as it lands under $prefix; an absolute one is a
# failure of its own (it would not follow the prefix).
under_prefix() {
    value=$(cache "$1")
    case "$value" in
    /*)
        fail "$1 is absolute ($value): it does not follow the install prefix" >&2
        echo "$value"
        ;;
    *) echo "$prefix/$value" ;;
    esac
}
libexec=$(under_prefix ORVEL_LIBEXEC_DIR)
unitdir=$(under_prefix ORVEL_SYSTEMD_UNIT_DIR)
confdir=$(under_prefix ORVEL_DBUS_SYSTEM_CONF_DIR)
servicesdir=$(under_prefix ORVEL_DBUS_SYSTEM_SERVICES_DIR)
interfacesdir=$(under_prefix ORVEL_DBUS_INTERFACES_DIR)
libdir=$prefix/$(cache CMAKE_INSTALL_LIBDIR)
logdir=$(cache ORVEL_LOG_DIR)

dest="$work/root"
DESTDIR="$dest" cmake --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1 || {
    cat "$work/install.log" >&2
    fail "cmake --install"
    exit 1
}

# Nothing outside the prefix: no /usr, no /lib, no /etc.
outside=$(find "$dest" -mindepth 1 \( -path "$dest/opt" -o -path "$dest$prefix" -o -path "$dest$prefix/*" \) -prune \
    -o -print)
[ -z "$outside" ] || fail "installed outside $prefix: $outside"
[ -d "$dest$prefix" ] || fail "nothing installed under $prefix"

daemon="$libexec/com.orvel.device-helper"
unit="$unitdir/com.orvel.device-helper.service"
activation="$servicesdir/com.orvel.device-helper.service"
identity_helper="$prefix/share/orvel/cmake/OrvelClientIdentity.cmake"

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
$identity_helper 644
$libdir/pkgconfig/orvel-device-client.pc 644
$libdir/cmake/OrvelDeviceClient/OrvelDeviceClientConfig.cmake 644
EOF

# The installed daemon runs: all its libraries resolve and it answers a bad
# option with its usage and status 2, without touching any log directory.
if ldd "$dest$daemon" | grep -q "not found"; then
    fail "the daemon's libraries do not resolve: $(ldd "$dest$daemon" | grep 'not found')"
fi
status=0
"$dest$daemon" --no-such-option 2>"$work/usage" || status=$?
[ "$status" -eq 2 ] || fail "a bad option gave status $status, expected 2"
grep -q "usage: .*--log-dir DIR.*--verbose" "$work/usage" || fail "no usage line for a bad option"

# The unit: what the service manager must know, the paths of this prefix,
# standard output and error left to the journal (the daemon puts them into
# its files itself), then systemd's own checks (with the command pointed at
# the staged executable, since nothing is installed at the real path here).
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
Documentation file://$interfacesdir/com.orvel.DeviceHelper.xml
LogsDirectory ${logdir#/var/log/}
EOF
for key in StandardOutput StandardError; do
    [ -z "$(unit_value "$key")" ] || fail "unit sets $key=$(unit_value "$key"): the daemon redirects it itself"
done
if command -v systemd-analyze >/dev/null; then
    sed "s#^ExecStart=.*#ExecStart=$dest$daemon#" "$dest$unit" >"$work/com.orvel.device-helper.service"
    if ! systemd-analyze verify --man=no "$work/com.orvel.device-helper.service" >"$work/verify.log" 2>&1; then
        cat "$work/verify.log" >&2
        fail "systemd-analyze verify"
    fi
    systemd-analyze security --offline=true --no-pager "$work/com.orvel.device-helper.service" \
        >"$work/security.log" 2>&1 || true
    exposure=$(sed -n 's/^.*Overall exposure level for com.orvel.device-helper.service: \([0-9.]*\) .*$/\1/p' \
        "$work/security.log")
    if [ -z "$exposure" ]; then
        cat "$work/security.log" >&2
        fail "systemd-analyze security gave no exposure level"
    elif ! awk -v e="$exposure" -v goal="$exposure_goal" 'BEGIN { exit !(e <= goal) }'; then
        grep "✗" "$work/security.log" >&2 || true
        fail "the unit's exposure is $exposure, above $exposure_goal"
    fi
else
    echo "note: systemd-analyze not installed; the unit is not checked" >&2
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

# An application elsewhere finds the client library's CMake package: it links
# the imported target, embeds its identity with the helper the package brings
# and gets its note.
mkdir -p "$work/app"
cat >"$work/app/CMakeLists.txt" <<EOF
cmake_minimum_required(VERSION 3.16)
project(client_consumer CXX)
find_package(OrvelDeviceClient 1.1 REQUIRED)
add_executable(consumer main.cpp)
target_link_libraries(consumer PRIVATE Orvel::DeviceClient)
orvel_embed_client_identity(TARGET consumer IDENTIFIER com.example.viewer TEAM EXAMPLETEAM)
EOF
cat >"$work/app/main.cpp" <<'EOF'
#include <orvel/device_helper_client.h>
#include <orvel/frame_stream.h>

#include <cstdio>

int main()
{
    std::puts(orvel::errorCodeName(orvel::ErrorCode::kDaemonNotRunning));
    return sizeof(orvel::FrameStream) > 0 ? 0 : 1;
}
EOF
if cmake -S "$work/app" -B "$work/app/build" -DCMAKE_PREFIX_PATH="$dest$prefix" \
    -DCMAKE_CXX_COMPILER="${OV_CONSUMER_CXX:-c++}" -DCMAKE_EXE_LINKER_FLAGS="${OV_CONSUMER_LDFLAGS:-}" \
    >"$work/app.log" 2>&1 &&
    cmake --build "$work/app/build" >>"$work/app.log" 2>&1; then
    consumer="$work/app/build/consumer"
    readelf -d "$consumer" | grep -q "NEEDED.*liborvel-device-client.so.1" ||
        fail "the consumer does not link the client library"
    objcopy -O binary --only-section=.note.orvel.identity "$consumer" "$work/note.bin"
    tr '\0' '\n' <"$work/note.bin" | grep -qx "com.example.viewer" ||
        fail "the consumer's note does not carry its identifier"
    tr '\0' '\n' <"$work/note.bin" | grep -qx "EXAMPLETEAM" || fail "the consumer's note does not carry its team"
else
    cat "$work/app.log" >&2
    fail "a project using find_package(OrvelDeviceClient) does not build"
fi

# The pkg-config file: no language standard forced on its users, its private
# requirements by name, and the identity helper where it says.
export PKG_CONFIG_PATH="$dest$libdir/pkgconfig"
cflags=$(pkg-config --cflags orvel-device-client | sed 's/ *$//')
case "$cflags" in
*-std=*) fail "the pkg-config file forces a language standard: $cflags" ;;
esac
[ "${cflags#-I}" != "$cflags" ] && [ "${cflags#-I}" -ef "$dest$prefix/include" ] ||
    fail "pkg-config --cflags is '$cflags'"
libs=$(pkg-config --libs orvel-device-client | sed 's/ *$//')
[ "${libs% -lorvel-device-client}" != "$libs" ] && [ "${libs%% *}" != "$libs" ] ||
    fail "pkg-config --libs is '$libs'"
libs_dir=${libs%% *}
[ "${libs_dir#-L}" -ef "$dest$libdir" ] || fail "pkg-config --libs names '$libs_dir'"
[ "$(pkg-config --print-requires-private orvel-device-client | sort | tr '\n' ' ')" = "libsystemd sdbus-c++ " ] ||
    fail "private requirements: $(pkg-config --print-requires-private orvel-device-client | tr '\n' ' ')"
[ "$(pkg-config --variable=identitycmake orvel-device-client)" -ef "$dest$identity_helper" ] ||
    fail "identitycmake names '$(pkg-config --variable=identitycmake orvel-device-client)'"

# The client component alone brings the library, its headers, its package
# files and the identity helper they name.
client_dest="$work/client-root"
DESTDIR="$client_dest" cmake --install "$build" --prefix "$prefix" --component client >"$work/client.log" 2>&1 ||
    fail "cmake --install --component client: $(cat "$work/client.log")"
for path in "$identity_helper" "$libdir/pkgconfig/orvel-device-client.pc" \
    "$libdir/cmake/OrvelDeviceClient/OrvelDeviceClientConfig.cmake" "$prefix/include/orvel/device_helper_client.h"; do
    [ -f "$client_dest$path" ] || fail "the client component does not install $path"
done
if [ -e "$client_dest$daemon" ]; then
    fail "the client component installs the daemon"
fi
helper=$(PKG_CONFIG_PATH="$client_dest$libdir/pkgconfig" pkg-config --variable=identitycmake orvel-device-client)
[ -f "$helper" ] || fail "the client component's pkg-config file names '$helper', which it did not install"

if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed" >&2
    exit 1
fi
echo "installed tree: all checks passed"
