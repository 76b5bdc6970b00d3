/*
 * Turns the daemon's JSON answers into DeviceInfo, Resolution and LeaseInfo values. Each public
 * function parses the whole text first, then copies keys one by one through a shared lookup that
 * tolerates absent or null ones. JSON library exceptions from either step become DeviceHelperError
 * with kProtocol, and the message tells unparsable text from a value of the wrong type.
 */
#include "device_json.h"

#include <nlohmann/json.hpp>

namespace orvel {
namespace {

nlohmann::json parse(const std::string& json, const char* what)
{
    try {
        return nlohmann::json::parse(json);
    } catch (const nlohmann::json::exception& e) {
        throw DeviceHelperError(ErrorCode::kProtocol,
                                std::string("the daemon's ") + what + " does not parse: " + e.what());
    }
}

// find() returns end() on anything but an object, so a list element such as 5 gives every fallback
// instead of an error. Callers spell out T because a {} fallback cannot deduce it.
template <typename T>
T member(const nlohmann::json& object, const char* key, T fallback)
{
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) {
        return fallback;
    }
    // A present value of the wrong type throws: "vid": "1276" reaches the caller's catch and does
    // not become 0.
    return it->get<T>();
}

}  // namespace

std::vector<DeviceInfo> parseDeviceList(const std::string& json)
{
    const nlohmann::json list = parse(json, "device list");
    std::vector<DeviceInfo> devices;
    try {
        // The text null iterates zero times and gives an empty vector; one malformed element
        // discards the devices already collected.
        for (const nlohmann::json& d : list) {
            DeviceInfo info;
            info.vid = member<int>(d, "vid", 0);
            info.pid = member<int>(d, "pid", 0);
            info.bus = member<int>(d, "bus", 0);
            info.address = member<int>(d, "address", 0);
            info.serial = member<std::string>(d, "serial", {});
            info.xuSerial = member<std::string>(d, "xuSerial", {});
            info.manufacturer = member<std::string>(d, "manufacturer", {});
            info.product = member<std::string>(d, "product", {});
            devices.push_back(std::move(info));
        }
    } catch (const nlohmann::json::exception& e) {
        throw DeviceHelperError(ErrorCode::kProtocol,
                                std::string("the daemon's device list is malformed: ") + e.what());
    }
    return devices;
}

std::vector<Resolution> parseResolutions(const std::string& json)
{
    const nlohmann::json list = parse(json, "resolution list");
    std::vector<Resolution> resolutions;
    try {
        for (const nlohmann::json& r : list) {
            Resolution res;
            res.width = member<int>(r, "width", 0);
            res.height = member<int>(r, "height", 0);
            res.fps = member<int>(r, "fps", 0);
            res.format = member<int>(r, "format", 0);
            res.formatName = member<std::string>(r, "formatName", {});
            resolutions.push_back(std::move(res));
        }
    } catch (const nlohmann::json::exception& e) {
        throw DeviceHelperError(ErrorCode::kProtocol,
                                std::string("the daemon's resolution list is malformed: ") + e.what());
    }
    return resolutions;
}

LeaseInfo parseLease(const std::string& json)
{
    const nlohmann::json object = parse(json, "lease");
    LeaseInfo lease;
    try {
        // An answer of {} or null leaves all three fields empty, so held() is false and the lease
        // reads as free.
        lease.deviceKey = member<std::string>(object, "deviceKey", {});
        lease.transport = member<std::string>(object, "transport", {});
        lease.state = member<std::string>(object, "state", {});
    } catch (const nlohmann::json::exception& e) {
        throw DeviceHelperError(ErrorCode::kProtocol, std::string("the daemon's lease is malformed: ") + e.what());
    }
    return lease;
}

}  // namespace orvel
