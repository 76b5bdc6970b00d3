#pragma once
// How a camera's PipeWire node names itself. The camera's strings (serial,
// product) come from the camera itself and may hold any bytes the daemon's
// JSON carries: names keep only what PipeWire tools, session managers and
// portals handle as names, descriptions lose control characters and are
// bounded.
//
// Plain values; any thread.

#include <string>

#include "orvel/device_helper_client.h"

namespace bridge {

struct NodeIdentity {
    // node.name: "orvel-camera." and the device id with every byte other
    // than a letter, a digit, '.', '_' or '-' written as '_'
    // ("orvel-camera.04fc_5a01_VCAM0001"). When a byte other than the id's
    // two ':' separators was replaced, a hash of the whole device id follows
    // ("-1a2b3c4d"), so that two serials that read alike still name two
    // nodes.
    std::string name;
    // node.description and media.name: the camera's product name, or
    // "ORVEL camera <device id>" when it has none.
    std::string description;
    // node.nick: the product name as well (what short lists show).
    std::string nick;
    // orvel.device.id: the device id as the daemon writes it, control
    // characters replaced.
    std::string deviceId;
};

// Longest description kept, in bytes (cut at a character boundary).
inline constexpr std::size_t kMaxDescriptionBytes = 128;

NodeIdentity nodeIdentityFor(const orvel::DeviceInfo& camera);

}  // namespace bridge
