#!/bin/sh
# Builds and runs the libusb context soak (release build in build/).
#   bench/libusb_soak/run.sh [--cycles N]
set -eu
cd "$(dirname "$0")/../.."
cmake --preset default >/dev/null
cmake --build build -j2 --target libusb_soak orvel-virtual-camera
exec build/bench/libusb_soak/libusb_soak "$@"
