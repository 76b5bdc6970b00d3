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
libexec=$(cache ORVEL_LIBEXEC_DIR)
userunitdir=$(cache ORVEL_SYSTEMD_USER_UNIT_DIR)
prefix=$(cache CMAKE_INSTALL_PREFIX)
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

# The run path names the installed library directory (an admitted client
# may not set LD_LIBRARY_PATH); here the staged copy stands in for it.
runpath=$(readelf -d "$dest$bridge" | sed -n 's/.*RUNPATH.*\[\(.*\)\]/\1/p')
[ "$runpath" = "$prefix/$(cache CMAKE_INSTALL_LIBDIR)" ] ||
    fail "run path '$runpath' is not the installed library directory"
out=$(LD_LIBRARY_PATH="$dest$runpath" "$dest$bridge" --version) || fail "--version failed"
[ "$out" = "orvel-camera-bridge $version" ] || fail "--version printed '$out'"
status=0
LD_LIBRARY_PATH="$dest$runpath" "$dest$bridge" --no-such-option 2>"$work/usage" || status=$?
[ "$status" -eq 2 ] || fail "a bad option gave status $status, expected 2"
grep -q "usage: orvel-camera-bridge" "$work/usage" || fail "no usage line for a bad option"

if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed" >&2
    exit 1
fi
echo "installed bridge and user unit: all checks passed"
