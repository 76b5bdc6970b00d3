#!/bin/sh
# Builds and runs the first-picture benchmark (build/, as root):
# orvel-devicectl stream --frames 1 --snapshot against bare libuvc.
#   bench/first_frame/run.sh [--runs N] [--rest MS]
set -eu
cd "$(dirname "$0")/../.."
cmake --preset default >/dev/null
cmake --build build -j2 --target first_frame_bench
exec build/bench/first_frame/first_frame_bench "$@"
