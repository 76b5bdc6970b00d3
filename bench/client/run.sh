#!/bin/sh
# Builds and runs the client benchmark (build/, as root): library reader
# against a bare channel reader, orvel-devicectl list against the daemon's
# own EnumerateDevices answer.
#   bench/client/run.sh [--only throughput|list] [--seconds S] [--rounds R] [--runs N] [--fps F]
set -eu
cd "$(dirname "$0")/../.."
cmake --preset default >/dev/null
cmake --build build -j2 --target client_bench
exec build/bench/client/client_bench "$@"
