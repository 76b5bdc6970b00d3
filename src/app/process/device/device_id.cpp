#include "device_id.h"

#include <cctype>
#include <cstddef>
#include <cstdio>

namespace device_helper {

int cameraSearchVendorId(int vid)
{
    return vid == 0 || vid == kCameraVendorId ? kCameraVendorId : -1;
}

std::string makeDeviceId(int vid, int pid, const std::string& serial)
{
    char ids[10];
    std::snprintf(ids, sizeof ids, "%04x:%04x", static_cast<unsigned>(vid) & 0xFFFFu,
                  static_cast<unsigned>(pid) & 0xFFFFu);
    std::string id(ids);
    if (!serial.empty()) {
        id += ':';
        id += serial;
    }
    return id;
}

std::string canonicalDeviceId(const std::string& deviceId)
{
    constexpr std::size_t kIdsLength = 9;  // "vvvv:pppp"
    const auto isHex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
    if (deviceId.size() < kIdsLength || (deviceId.size() > kIdsLength && deviceId[kIdsLength] != ':') ||
        deviceId[4] != ':') {
        return deviceId;
    }
    for (std::size_t i = 0; i < kIdsLength; ++i) {
        if (i != 4 && !isHex(deviceId[i])) {
            return deviceId;
        }
    }
    std::string canonical = deviceId;
    for (std::size_t i = 0; i < kIdsLength; ++i) {
        canonical[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(canonical[i])));
    }
    return canonical;
}

}  // namespace device_helper
