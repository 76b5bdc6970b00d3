#!/bin/sh
# Builds and runs the daemon benchmark (release build in build/, as root).
#   bench/daemon/run.sh [start [--runs N]] [memory [--seconds S]]
# With no argument: start (20 runs), then memory (600 s).
set -eu
cd "$(dirname "$0")/../.."
cmake --preset default >/dev/null
cmake --build build -j2 --target daemon_bench orvel-virtual-camera
bench=build/bench/daemon/daemon_bench
vcam=build/tools/virtual-camera/orvel-virtual-camera
if [ $# -eq 0 ]; then
    "$bench" start
    exec "$vcam" run -- "$bench" memory
fi
case "$1" in
start) exec "$bench" "$@" ;;
memory) exec "$vcam" run -- "$bench" "$@" ;;
*) echo "usage: bench/daemon/run.sh [start [--runs N] | memory [--seconds S]]" >&2; exit 2 ;;
esac
