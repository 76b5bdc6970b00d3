#!/bin/sh
# The presets' team rule: the release preset refuses to configure without a
# team (ORVEL_TEAM_ID, from the environment or -D) and says why; with one it
# configures a release build of that team; the run command's preset
# configures a development build without any. Each preset is configured into
# a directory of the test's own (-B), never into the source tree's.
#
# usage: release_preset_test.sh SOURCE_DIR
set -eu

source=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}
cache() {
    sed -n "s/^$2:[A-Z]*=//p" "$1/CMakeCache.txt"
}

cd "$source"
if env -u ORVEL_TEAM_ID cmake --preset release -B "$work/no-team" >"$work/no-team.log" 2>&1; then
    fail "the release preset configured without a team"
fi
tr -s ' \n' ' ' <"$work/no-team.log" | grep -q "A release build needs its team: set ORVEL_TEAM_ID" ||
    fail "the refusal does not say why: $(cat "$work/no-team.log")"
[ -f "$work/no-team/build.ninja" ] && fail "the refused configuration left a build file"

if ORVEL_TEAM_ID=EXAMPLETEAM cmake --preset release -B "$work/team" >"$work/team.log" 2>&1; then
    [ "$(cache "$work/team" ORVEL_TEAM_ID)" = "EXAMPLETEAM" ] || fail "the release build's team is '$(cache "$work/team" ORVEL_TEAM_ID)'"
    [ "$(cache "$work/team" CMAKE_BUILD_TYPE)" = "Release" ] || fail "the release preset is not a Release build"
else
    cat "$work/team.log" >&2
    fail "the release preset did not configure with a team"
fi

if env -u ORVEL_TEAM_ID cmake --preset run -B "$work/run" >"$work/run.log" 2>&1; then
    [ -z "$(cache "$work/run" ORVEL_TEAM_ID)" ] || fail "the run preset has a team"
else
    cat "$work/run.log" >&2
    fail "the run command's preset did not configure"
fi

if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed" >&2
    exit 1
fi
echo "presets: all checks passed"
