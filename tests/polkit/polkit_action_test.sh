#!/bin/sh
# The polkit action as installed: `cmake --install --prefix /usr` into a
# DESTDIR puts it, mode 0644, into the directory polkit reads its actions
# from, and polkit's own daemon, reading that installed copy, knows the
# action with its defaults. polkitd runs on a private bus in a mount
# namespace of its own, where the staged directory stands in for its actions
# directory; the host's polkit is not touched.
#
# usage: polkit_action_test.sh BUILD_DIR   (as root)
set -eu

build=$1
action=com.orvel.device-helper.use-camera
polkitd=/usr/lib/polkit-1/polkitd
if [ "$(id -u)" -ne 0 ]; then
    echo "needs root (polkitd, mount namespace)"
    exit 0
fi

work=$(mktemp -d)
chmod 0755 "$work"
bus_pid=""
polkitd_pid=""
cleanup() {
    [ -n "$polkitd_pid" ] && kill "$polkitd_pid" 2>/dev/null || true
    [ -n "$bus_pid" ] && kill "$bus_pid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

# Installed as a system install is (the prefix /usr, as a package has it):
# a directory relative to the prefix is then under /usr.
actionsdir=$(sed -n 's/^ORVEL_POLKIT_ACTIONS_DIR:[A-Z]*=//p' "$build/CMakeCache.txt")
case $actionsdir in
/*) ;;
*) actionsdir="/usr/$actionsdir" ;;
esac
dest="$work/root"
DESTDIR="$dest" cmake --install "$build" --prefix /usr >"$work/install.log" 2>&1 || {
    cat "$work/install.log" >&2
    echo "FAIL: cmake --install" >&2
    exit 1
}

installed="$dest$actionsdir/com.orvel.device-helper.policy"
if ! [ -f "$installed" ]; then
    fail "$actionsdir/com.orvel.device-helper.policy is not installed"
elif [ "$(stat -c %a "$installed")" != 644 ]; then
    fail "the action file has mode $(stat -c %a "$installed"), expected 644"
fi
# Where polkit's own package keeps its actions is where polkitd reads them.
[ -f "$actionsdir/org.freedesktop.policykit.policy" ] ||
    fail "$actionsdir is not polkit's actions directory (no org.freedesktop.policykit.policy there)"

[ -x "$polkitd" ] || {
    fail "$polkitd missing: install polkitd (scripts/install-deps)"
    exit 1
}

# A private bus with the system bus's default policy and polkit's.
{
    echo '<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"'
    echo ' "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">'
    echo '<busconfig>'
    echo '  <type>system</type>'
    echo '  <auth>EXTERNAL</auth>'
    echo "  <listen>unix:path=$work/bus_socket</listen>"
    perl -0777 -ne 's/<!--.*?-->//gs; print "  $1\n" while m{(<(policy|limit)\b.*?</\2>)}gs' \
        /usr/share/dbus-1/system.conf
    echo '  <include>/usr/share/dbus-1/system.d/org.freedesktop.PolicyKit1.conf</include>'
    echo '</busconfig>'
} >"$work/bus.conf"
dbus-daemon --config-file="$work/bus.conf" --nofork --print-address=1 >"$work/address" 2>"$work/bus.log" &
bus_pid=$!
tries=0
while ! [ -s "$work/address" ] && kill -0 "$bus_pid" 2>/dev/null && [ $tries -lt 200 ]; do
    tries=$((tries + 1))
    sleep 0.05
done
[ -s "$work/address" ] || {
    fail "the private bus did not start: $(cat "$work/bus.log")"
    exit 1
}
DBUS_SYSTEM_BUS_ADDRESS=$(head -n 1 "$work/address")
export DBUS_SYSTEM_BUS_ADDRESS

# polkitd with the staged actions in place of the host's.
unshare --mount --propagation private sh -c \
    "mount --bind '$dest$actionsdir' '$actionsdir' && exec $polkitd" >"$work/polkitd.log" 2>&1 &
polkitd_pid=$!
tries=0
while ! grep -q "Acquired the name org.freedesktop.PolicyKit1" "$work/polkitd.log" &&
    kill -0 "$polkitd_pid" 2>/dev/null && [ $tries -lt 400 ]; do
    tries=$((tries + 1))
    sleep 0.05
done
grep -q "Acquired the name org.freedesktop.PolicyKit1" "$work/polkitd.log" || {
    fail "polkitd did not serve: $(cat "$work/polkitd.log")"
    exit 1
}

if ! pkaction --action-id "$action" --verbose >"$work/pkaction" 2>&1; then
    fail "polkit does not know $action: $(cat "$work/pkaction")"
else
    while IFS='|' read -r key expected; do
        value=$(sed -n "s/^ *$key: *//p" "$work/pkaction")
        [ "$value" = "$expected" ] || fail "pkaction shows $key '$value', expected '$expected'"
    done <<EOF
implicit any|auth_admin
implicit inactive|no
implicit active|yes
vendor|ORVEL
EOF
fi
# Nothing else of the host's leaked in: only the installed action is known.
pkaction >"$work/actions" 2>&1 || true
[ "$(cat "$work/actions")" = "$action" ] || fail "polkitd read other actions too: $(cat "$work/actions")"

if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed" >&2
    exit 1
fi
echo "polkit action: all checks passed"
