#!/bin/sh
# Builds and runs the streaming benchmark (release build in build/); every
# figure of one run, ratios against raw TurboJPEG decoding measured alongside.
#   bench/streaming/run.sh [--seconds N] [--only throughput|latency|camera]
#                          [--placement unpinned|same|near|far|all]
set -eu
cd "$(dirname "$0")/../.."
cmake --preset default >/dev/null
cmake --build build -j2 --target streaming_bench orvel-virtual-camera
exec build/bench/streaming/streaming_bench "$@"
