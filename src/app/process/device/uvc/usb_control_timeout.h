#pragma once

// How long one control request to a camera may take: the daemon's own
// control requests and libuvc's stream negotiation alike. A camera that stops
// answering holds a request no longer than this.

#include <chrono>

namespace device_helper {

inline constexpr std::chrono::milliseconds kUsbControlTimeout{5000};

}  // namespace device_helper
