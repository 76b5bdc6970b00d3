#pragma once
// The camera a DEVICE argument names, and an opened camera that is closed
// again when the subcommand ends. Shared by the subcommands that open one.

#include <optional>
#include <string>

#include "orvel/device_helper_client.h"

namespace devicectl {

// The camera a DEVICE argument names: its device id (or lease key), or the
// only camera attached when the argument is missing. Throws
// DeviceHelperError(kNoSuchCamera) naming the attached cameras, or
// UsageError when several are attached and none is named.
orvel::DeviceInfo findCamera(orvel::DeviceHelperClient& client, const std::optional<std::string>& wanted);

// An opened camera, closed again when the command ends (the daemon would
// close it anyway when this process's connection goes). The client must
// outlive it.
class OpenedCamera {
public:
    OpenedCamera(orvel::DeviceHelperClient& client, const std::optional<std::string>& wanted);
    ~OpenedCamera();
    OpenedCamera(const OpenedCamera&) = delete;
    OpenedCamera& operator=(const OpenedCamera&) = delete;

    const std::string& id() const { return id_; }
    const orvel::DeviceInfo& info() const { return info_; }

private:
    orvel::DeviceHelperClient& client_;
    orvel::DeviceInfo info_;
    std::string id_;
};

}  // namespace devicectl
