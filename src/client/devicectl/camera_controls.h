#pragma once
// A camera's standard controls as the daemon lists them (GetDeviceControls),
// and the values a user writes for them: parsed from text, checked against
// the camera's own limits, encoded in the control's layout.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace devicectl {

struct CameraControl {
    struct Field {
        std::size_t size = 0;  // bytes: 1, 2 or 4
        bool isSigned = false;
    };
    using Value = std::vector<std::int64_t>;  // one number per field

    std::string name;
    int unit = 0;
    int selector = 0;
    std::size_t size = 0;
    std::string layout;  // "s16", "s32,s32", ...
    std::vector<Field> fields;
    std::string type;  // "integer", "boolean", "menu", "bitmap"
    std::optional<int> info;  // GET_INFO
    bool readOnly = false;
    bool autoUpdate = false;
    std::optional<Value> min, max, step, def, current;
};

// The daemon's list. Throws DeviceHelperError(kProtocol) for a text that is
// not such a list.
std::vector<CameraControl> parseCameraControls(const std::string& json);

// "5", or "1,-2" for a control of several fields; "-" for none.
std::string valueText(const std::optional<CameraControl::Value>& value);

// The value `text` means for `control`: numbers (decimal or 0x..) separated
// by commas, one per field; "on"/"off", "true"/"false", "yes"/"no" for a
// boolean. Throws UsageError naming the control.
CameraControl::Value parseValue(const CameraControl& control, const std::string& text);

// Refuses, before anything is sent, a value the camera would not take: a
// read-only control, a field outside the camera's minimum and maximum or off
// its step from the minimum, a number the field cannot hold, a bitmap value
// that is not one of the bits the camera offers. Throws
// DeviceHelperError(kInvalidArgument) saying what the camera takes.
void checkValue(const CameraControl& control, const CameraControl::Value& value);

// The value's bytes as the camera takes them (little-endian, field by field).
std::vector<std::uint8_t> encodeValue(const CameraControl& control, const CameraControl::Value& value);

}  // namespace devicectl
