#!/bin/sh
# The manual pages and the bash completion the build made: `cmake --install`
# into a DESTDIR puts them in place (the client's with the client component),
# man renders both without a warning, each page says what it must, and the
# completion script defines its function.
#
# usage: manual_pages_test.sh BUILD_DIR
set -eu

build=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:[A-Z]*=//p' "$build/CMakeCache.txt")
client="$work/client"
DESTDIR="$client" cmake --install "$build" --component client >"$work/client.log" 2>&1 || {
    cat "$work/client.log" >&2
    fail "cmake --install --component client"
}
all="$work/all"
DESTDIR="$all" cmake --install "$build" >"$work/all.log" 2>&1 || {
    cat "$work/all.log" >&2
    fail "cmake --install"
}
page1="$client$prefix/share/man/man1/orvel-devicectl.1"
page8="$all$prefix/share/man/man8/com.orvel.device-helper.8"
completion="$client$prefix/share/bash-completion/completions/orvel-devicectl"
for f in "$page1" "$page8" "$completion"; do
    [ -s "$f" ] || fail "not installed: $f"
done

# man renders each page; any troff or man warning is a failure.
render() {
    MANWIDTH=80 man --warnings -l "$1" 2>"$work/warnings" | col -b >"$2" || fail "man -l $1"
    if [ -s "$work/warnings" ]; then
        fail "man -l $1 warns: $(cat "$work/warnings")"
    fi
}
render "$page1" "$work/page1"
render "$page8" "$work/page8"
# Every subcommand of the program has its section, made from its help page.
for sub in $("$build/src/client/devicectl/orvel-devicectl" --help | sed -n 's/^  \([a-z]*\) .*/\1/p'); do
    heading=$(echo "$sub" | tr '[:lower:]' '[:upper:]')
    grep -q "^$heading\$" "$work/page1" || fail "orvel-devicectl(1) has no section $heading"
done
for text in "NAME" "SYNOPSIS" "orvel-devicectl [--json] record [DEVICE] --output FILE|-" \
    "ctrl set [DEVICE] NAME=VALUE" "com.orvel.device-helper(8)"; do
    grep -qF -- "$text" "$work/page1" || fail "orvel-devicectl(1) lacks: $text"
done
for text in "--log-dir DIR" "DBUS_SYSTEM_BUS_ADDRESS" "/var/log/orvel" "SIGTERM" "orvel-devicectl(1)"; do
    grep -qF -- "$text" "$work/page8" || fail "com.orvel.device-helper(8) lacks: $text"
done
bash -c ". '$completion' && complete -p orvel-devicectl" | grep -q "_orvel_devicectl" ||
    fail "the completion script does not complete orvel-devicectl"

[ "$failures" -eq 0 ] || exit 1
echo "manual pages and completion: ok"
