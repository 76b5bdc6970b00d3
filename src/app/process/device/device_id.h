#pragma once
// The device id, the string that names a camera everywhere in the daemon and
// on the bus, and the vendor whose cameras the daemon serves.

#include <string>

namespace device_helper {

// The vendor whose cameras the daemon serves: enumeration and hot-plug
// report only these, and opens (with them streams and control requests)
// reach no other.
inline constexpr int kCameraVendorId = 0x04FC;

// The vendor id an open (or the stream start's recovery) of `vid` looks
// for: kCameraVendorId for 0 (any) and for kCameraVendorId itself; -1 for
// every other vendor, which is refused. Any thread.
int cameraSearchVendorId(int vid);

// vid and pid as four lower-case hex digits each (low 16 bits), joined by
// ':', then ':' and the serial byte for byte when it is not empty. Any thread.
std::string makeDeviceId(int vid, int pid, const std::string& serial);

// `deviceId` in the one form makeDeviceId writes: when it begins with
// "vvvv:pppp" (hexadecimal digits) followed by nothing or ':', those nine
// characters in lower case and the rest (the serial) byte for byte; any
// other text unchanged (it names no device). Callers put a client's id in
// this form before they compare or look it up, so that one camera has one
// name. Any thread.
std::string canonicalDeviceId(const std::string& deviceId);

}  // namespace device_helper
