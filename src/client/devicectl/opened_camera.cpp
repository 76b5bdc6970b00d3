/*
 * Resolves an optional camera name to one attached device and holds that device open for an
 * object's lifetime. findCamera enumerates afresh on each call and either returns one device or
 * throws with the ids the user could have typed. OpenedCamera opens what it found and closes it by
 * the id that the open call returned.
 */
#include "opened_camera.h"

#include <exception>
#include <vector>

#include "command_line.h"

namespace devicectl {

orvel::DeviceInfo findCamera(orvel::DeviceHelperClient& client, const std::optional<std::string>& wanted)
{
    const std::vector<orvel::DeviceInfo> devices = client.enumerateDevices();
    if (wanted) {
        for (const orvel::DeviceInfo& d : devices) {
            if (d.deviceId() == *wanted || d.leaseKey() == *wanted) {
                return d;
            }
        }
        std::string ids;
        for (const orvel::DeviceInfo& d : devices) {
            ids += (ids.empty() ? "" : ", ") + d.deviceId();
        }
        throw orvel::DeviceHelperError(
            orvel::ErrorCode::kNoSuchCamera,
            "no attached camera has the id " + *wanted +
                (ids.empty() ? std::string(" (no camera is attached)") : " (attached: " + ids + ")") +
                ": see orvel-devicectl list");
    }
    if (devices.empty()) {
        throw orvel::DeviceHelperError(orvel::ErrorCode::kNoSuchCamera,
                                       "no camera is attached: plug one in (or start the virtual camera with "
                                       "scripts/run-daemon)");
    }
    if (devices.size() > 1) {
        std::string ids;
        for (const orvel::DeviceInfo& d : devices) {
            ids += (ids.empty() ? "" : ", ") + d.deviceId();
        }
        throw UsageError(std::to_string(devices.size()) + " cameras are attached (" + ids + "): name one as DEVICE");
    }
    return devices.front();
}

// info_ must stay declared before id_, since members initialize in declaration order and the open
// call reads info_. If either step throws, the destructor does not run.
OpenedCamera::OpenedCamera(orvel::DeviceHelperClient& client, const std::optional<std::string>& wanted)
    : client_(client), info_(findCamera(client, wanted)), id_(client.openDevice(info_.vid, info_.pid, info_.serial))
{
}

OpenedCamera::~OpenedCamera()
{
    // A destructor is noexcept by default, so an exception leaving it would end the process.
    try {
        client_.closeDevice(id_);
    } catch (const std::exception&) {
    }
}

}  // namespace devicectl
