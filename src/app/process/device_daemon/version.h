#pragma once
// The daemon's version: the project's version, logged at start-up and
// answered to clients asking for it. One constant for both, so they can never
// disagree.

namespace device_daemon {

inline constexpr const char* kDeviceHelperVersion = OV_DEVICE_HELPER_VERSION;

}  // namespace device_daemon
