/*
 * Carries a camera control from the daemon's JSON to the bytes sent back to the camera.
 * parseCameraControls builds the descriptions, parseValue turns a user's text into one number per
 * field, checkValue holds these against the field widths and the camera's limits, and encodeValue
 * writes them out. The calls belong in that order, because encodeValue cuts each number to its
 * field's width without a complaint. A control's fields, derived from its layout text, tie the
 * steps together.
 */
#include "camera_controls.h"

#include <cerrno>
#include <cstdlib>
#include <limits>

#include <nlohmann/json.hpp>

#include "command_line.h"
#include "orvel/device_helper_client.h"

namespace devicectl {
namespace {

using nlohmann::json;

// Splits the layout at commas: "s32,s32" gives two signed fields of 4 bytes. One part that is not
// s or u followed by 8, 16 or 32 empties the whole result, and checkValue refuses a control
// without fields.
std::vector<CameraControl::Field> fieldsOf(const std::string& layout)
{
    std::vector<CameraControl::Field> fields;
    std::size_t start = 0;
    // With <= a trailing comma still yields one last, empty part, so "s16," is rejected instead of
    // being read as "s16".
    while (start <= layout.size()) {
        const std::size_t comma = layout.find(',', start);
        const std::string field = layout.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        const std::string bits = field.size() > 1 ? field.substr(1) : "";
        const std::size_t size = bits == "8" ? 1 : bits == "16" ? 2 : bits == "32" ? 4 : 0;
        if (size == 0 || (field[0] != 's' && field[0] != 'u')) {
            return {};
        }
        fields.push_back({size, field[0] == 's'});
        if (comma == std::string::npos) {
            break;
        }
        start = comma + 1;
    }
    return fields;
}

// Gives nothing for a missing or null key and wraps a lone number as a value of one field. An
// entry of the wrong type throws json::exception, which parseCameraControls turns into a protocol
// error.
std::optional<CameraControl::Value> valueOf(const json& object, const char* key)
{
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) {
        return std::nullopt;
    }
    if (it->is_array()) {
        return it->get<CameraControl::Value>();
    }
    return CameraControl::Value{it->get<std::int64_t>()};
}

// Computed in 64 bits, so that the widest field fits: a signed field of 1 byte starts at -128, one
// of 4 bytes at -2147483648.
std::int64_t lowest(const CameraControl::Field& f)
{
    return f.isSigned ? -(std::int64_t{1} << (8 * f.size - 1)) : 0;
}

// An unsigned field of 2 bytes ends at 65535, a signed one at 32767.
std::int64_t highest(const CameraControl::Field& f)
{
    return f.isSigned ? (std::int64_t{1} << (8 * f.size - 1)) - 1 : (std::int64_t{1} << (8 * f.size)) - 1;
}

orvel::DeviceHelperError refused(const std::string& message)
{
    return orvel::DeviceHelperError(orvel::ErrorCode::kInvalidArgument, message);
}

}  // namespace

std::vector<CameraControl> parseCameraControls(const std::string& text)
{
    // The false switches the parser's exceptions off; broken text comes back as a discarded value,
    // tested next.
    const json list = json::parse(text, nullptr, false);
    if (list.is_discarded() || !list.is_array()) {
        throw orvel::DeviceHelperError(orvel::ErrorCode::kProtocol, "the daemon's control list does not parse");
    }
    std::vector<CameraControl> controls;
    try {
        for (const json& c : list) {
            CameraControl control;
            control.name = c.at("name").get<std::string>();
            control.unit = c.at("unit").get<int>();
            control.selector = c.at("selector").get<int>();
            control.size = c.at("size").get<std::size_t>();
            control.layout = c.at("layout").get<std::string>();
            control.fields = fieldsOf(control.layout);
            control.type = c.at("type").get<std::string>();
            // With a null info, readOnly and autoUpdate are not looked up and stay false, so
            // checkValue does not refuse the control as read-only.
            if (!c.at("info").is_null()) {
                control.info = c.at("info").get<int>();
                control.readOnly = c.at("readOnly").get<bool>();
                control.autoUpdate = c.at("autoUpdate").get<bool>();
            }
            control.min = valueOf(c, "min");
            control.max = valueOf(c, "max");
            control.step = valueOf(c, "step");
            control.def = valueOf(c, "default");
            control.current = valueOf(c, "current");
            controls.push_back(std::move(control));
        }
    } catch (const json::exception& e) {
        // A missing key or a wrong type in one entry gives up the whole list, so a caller does not
        // get a partial one.
        throw orvel::DeviceHelperError(orvel::ErrorCode::kProtocol,
                                       std::string("the daemon's control list is malformed: ") + e.what());
    }
    return controls;
}

std::string valueText(const std::optional<CameraControl::Value>& value)
{
    if (!value || value->empty()) {
        return "-";
    }
    std::string text;
    for (std::size_t i = 0; i < value->size(); ++i) {
        text += (i != 0 ? "," : "") + std::to_string((*value)[i]);
    }
    return text;
}

CameraControl::Value parseValue(const CameraControl& control, const std::string& text)
{
    // Other text falls through to the number parser, so a boolean also takes 0 and 1.
    if (control.type == "boolean") {
        if (text == "on" || text == "true" || text == "yes") {
            return {1};
        }
        if (text == "off" || text == "false" || text == "no") {
            return {0};
        }
    }
    CameraControl::Value value;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = text.find(',', start);
        const std::string part = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        char* end = nullptr;
        errno = 0;
        // Base 0 reads "0x10" as 16 but also a leading zero as octal: "010" is 8. errno was
        // cleared above because strtoll reports a number beyond 64 bits only there.
        const long long n = std::strtoll(part.c_str(), &end, 0);
        if (part.empty() || end == nullptr || *end != '\0' || errno != 0) {
            throw UsageError(control.name + " takes " +
                             (control.fields.size() > 1 ? std::to_string(control.fields.size()) +
                                                              " numbers separated by commas (" + control.layout + ")"
                                                        : std::string("a number")) +
                             (control.type == "boolean" ? " (or on/off)" : "") + " (got '" + text + "')");
        }
        value.push_back(n);
        if (comma == std::string::npos) {
            break;
        }
        start = comma + 1;
    }
    if (value.size() != control.fields.size()) {
        throw UsageError(control.name + " takes " + std::to_string(control.fields.size()) + " number(s) (" +
                         control.layout + "), got " + std::to_string(value.size()));
    }
    return value;
}

void checkValue(const CameraControl& control, const CameraControl::Value& value)
{
    // This test comes first because the code below indexes fields[i] and value[0] without further
    // checks.
    if (control.fields.empty() || control.fields.size() != value.size()) {
        throw refused("the daemon describes " + control.name + " with a layout this program does not know (" +
                      control.layout + ")");
    }
    if (control.readOnly) {
        throw refused(control.name + " is read-only on this camera: it can be read, not set");
    }
    const auto say = [&control](const CameraControl::Value& v) { return control.name + "=" + valueText(v); };
    for (std::size_t i = 0; i < value.size(); ++i) {
        const CameraControl::Field& field = control.fields[i];
        // encodeValue would keep only the low bytes: 300 for a "u8" field would go out as 44.
        if (value[i] < lowest(field) || value[i] > highest(field)) {
            throw refused(say(value) + " does not fit the control's " + control.layout + " value");
        }
    }
    if (control.type == "bitmap") {
        // One mode bit, among those GET_RES offers.
        const std::int64_t v = value[0];
        // For a bitmap the step holds the offered bits; -1 means the camera gave none, and then
        // any single bit passes.
        const std::int64_t offered = control.step ? (*control.step)[0] : -1;
        // v & (v - 1) is zero only when one bit is set: 4 & 3 is 0, while 6 & 5 is 4 and is
        // refused.
        if (v <= 0 || (v & (v - 1)) != 0 || (offered >= 0 && (v & offered) == 0)) {
            std::string modes;
            // Spells the offered bits out as the values a user may type: 5 becomes "1, 4".
            for (int bit = 0; bit < 8 * static_cast<int>(control.size) && offered >= 0; ++bit) {
                if ((offered >> bit & 1) != 0) {
                    modes += (modes.empty() ? "" : ", ") + std::to_string(std::int64_t{1} << bit);
                }
            }
            throw refused(say(value) + " is not a mode the camera offers" +
                          (modes.empty() ? std::string() : " (it offers " + modes + ")"));
        }
        return;
    }
    // Limits count only when both have one number per field; otherwise the loop is skipped and the
    // width check above is all that applies.
    const bool limited =
        control.min && control.max && control.min->size() == value.size() && control.max->size() == value.size();
    for (std::size_t i = 0; i < value.size() && limited; ++i) {
        const std::int64_t lo = (*control.min)[i];
        const std::int64_t hi = (*control.max)[i];
        if (value[i] < lo || value[i] > hi) {
            throw refused(say(value) + " is outside the camera's range " + valueText(control.min) + " to " +
                          valueText(control.max) + (control.step ? " (step " + valueText(control.step) + ")" : ""));
        }
        const bool stepped = control.step && control.step->size() == value.size() && (*control.step)[i] > 1;
        // Steps count from the minimum, not from zero. With minimum -10 and step 5, 0 passes (10 %
        // 5 is 0) and 3 does not (13 % 5 is 3). The range test above keeps the difference from
        // being negative.
        if (stepped && (value[i] - lo) % (*control.step)[i] != 0) {
            throw refused(say(value) + " is off the camera's step: it takes " + valueText(control.min) + " and every " +
                          valueText(control.step) + " up to " + valueText(control.max));
        }
    }
}

std::vector<std::uint8_t> encodeValue(const CameraControl& control, const CameraControl::Value& value)
{
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i < control.fields.size() && i < value.size(); ++i) {
        // The conversion to unsigned yields the two's complement bits, so -2 in an "s16" field
        // becomes the bytes fe ff.
        const auto raw = static_cast<std::uint64_t>(value[i]);
        for (std::size_t b = 0; b < control.fields[i].size; ++b) {
            bytes.push_back(static_cast<std::uint8_t>(raw >> (8 * b)));
        }
    }
    return bytes;
}

}  // namespace devicectl
