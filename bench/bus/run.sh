#!/bin/sh
# Builds and runs the bus benchmark (release build in build/, as root); every
# figure of one run, ratios against baselines measured alongside.
#   bench/bus/run.sh [--front] [--seconds N] [--only latency|idle|frames]
set -eu
cd "$(dirname "$0")/../.."
cmake --preset default >/dev/null
cmake --build build -j2 --target bus_bench
exec build/bench/bus/bus_bench "$@"
