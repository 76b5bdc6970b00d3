#!/bin/sh
# Builds and runs the soak (release build in build/, as root); every figure of
# one run. Not part of CI: the defaults take about two hours.
#   bench/soak/run.sh [--cycles N] [--unplugs N] [--kills N]
set -eu
cd "$(dirname "$0")/../.."
cmake --preset default >/dev/null
cmake --build build -j2 --target soak_bench
exec build/bench/soak/soak_bench "$@"
