#pragma once
// The daemon's JSON answers as values. A text that does not parse throws
// DeviceHelperError(kProtocol).

#include <string>
#include <vector>

#include "orvel/device_helper_client.h"

namespace orvel {

std::vector<DeviceInfo> parseDeviceList(const std::string& json);
std::vector<Resolution> parseResolutions(const std::string& json);
LeaseInfo parseLease(const std::string& json);

}  // namespace orvel
