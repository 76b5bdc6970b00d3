#!/bin/sh
# Builds and runs the camera bridge's benchmark (build/, as root): a PipeWire
# consumer's frame rate against a bare frame-channel reader, the bridge's CPU
# per frame against a decode, and the bridge's added latency.
#   bench/bridge/run.sh [--only throughput|latency] [--seconds S] [--rounds R]
set -eu
cd "$(dirname "$0")/../.."
cmake --preset default >/dev/null
cmake --build build -j2 --target bridge_bench
exec build/bench/bridge/bridge_bench "$@"
