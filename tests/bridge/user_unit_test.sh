#!/bin/sh
# The bridge as installed: `cmake --install --component client` into a
# DESTDIR puts the bridge into the libexec directory and its systemd user
# unit into the user unit directory, with their modes; the unit starts the
# installed bridge and passes `systemd-analyze --user verify` without a
# complaint; the installed bridge finds its libraries through its run path
# and answers --version and a bad option.
#
# usage: user_unit_test.sh BUILD_DIR
set -eu

build=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}
cache() {
    sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"
}
prefix=$(cache CMAKE_INSTALL_PREFIX)
# A directory relative to the prefix is installed under it.
under_prefix() {
    case $1 in
    /*) echo "$1" ;;
    *) echo "$prefix/$1" ;;
    esac
}
libexec=$(under_prefix "$(cache ORVEL_LIBEXEC_DIR)")
userunitdir=$(under_prefix "$(cache ORVEL_SYSTEMD_USER_UNIT_DIR)")
version=$(cache CMAKE_PROJECT_VERSION)

dest="$work/root"
DESTDIR="$dest" cmake --install "$build" --component client >"$work/install.log" 2>&1 || {
    cat "$work/install.log" >&2
    fail "cmake --install --component client"
    exit 1
}
bridge="$libexec/orvel-camera-bridge"
unit="$userunitdir/orvel-camera-bridge.service"

while read -r path mode; do
    if ! [ -f "$dest$path" ]; then
        fail "$path is not installed"
    elif [ "$(stat -c %a "$dest$path")" != "$mode" ]; then
        fail "$path has mode $(stat -c %a "$dest$path"), expected $mode"
    fi
done <<EOF
$bridge 755
$unit 644
EOF

unit_value() {
    sed -n "s/^$1=//p" "$dest$unit"
}
while read -r key expected; do
    [ "$(unit_value "$key")" = "$expected" ] || fail "unit $key is '$(unit_value "$key")', expected '$expected'"
done <<EOF
Type simple
ExecStart $bridge
Restart on-failure
WantedBy graphical-session.target
EOF
if command -v systemd-analyze >/dev/null; then
    # systemd's own check, with the command pointed at the staged bridge;
    # a user manager's check needs a runtime directory.
    mkdir -m 0700 "$work/runtime"
    sed "s#^ExecStart=.*#ExecStart=$dest$bridge#" "$dest$unit" >"$work/orvel-camera-bridge.service"
    if ! XDG_RUNTIME_DIR="$work/runtime" systemd-analyze --user verify --man=no \
        "$work/orvel-camera-bridge.service" >"$work/verify.log" 2>&1 || [ -s "$work/verify.log" ]; then
        cat "$work/verify.log" >&2
        fail "systemd-analyze --user verify"
    fi
else
    echo "note: systemd-analyze not installed; the unit is not verified" >&2
fi

# The run path leads from the bridge to the installed library directory (an
# admitted client may not set LD_LIBRARY_PATH), so the staged bridge finds the
# staged library by itself.
runpath=$(readelf -d "$dest$bridge" | sed -n 's/.*RUNPATH.*\[\(.*\)\]/\1/p')
libdir=$(under_prefix "$(cache CMAKE_INSTALL_LIBDIR)")
resolved=$(realpath -m "$(dirname "$dest$bridge")/${runpath#\$ORIGIN/}")
[ "${runpath#\$ORIGIN/}" != "$runpath" ] && [ "$resolved" = "$(realpath -m "$dest$libdir")" ] ||
    fail "run path '$runpath' does not lead to the installed library directory $libdir"
out=$(env -u LD_LIBRARY_PATH "$dest$bridge" --version) || fail "--version failed"
[ "$out" = "orvel-camera-bridge $version" ] || fail "--version printed '$out'"
status=0
env -u LD_LIBRARY_PATH "$dest$bridge" --no-such-option 2>"$work/usage" || status=$?
[ "$status" -eq 2 ] || fail "a bad option gave status $status, expected 2"
grep -q "usage: orvel-camera-bridge" "$work/usage" || fail "no usage line for a bad option"

if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed" >&2
    exit 1
fi
echo "installed bridge and user unit: all checks passed"
