// The listing of getDeviceControls: the standard controls an open camera
// announces, with the limits and values it reports for them.

#include "device_control_list.h"

#include <libusb.h>

#include <array>
#include <iterator>
#include <map>
#include <optional>
#include <string_view>

#include <fmt/format.h>

namespace device_helper {

namespace {

using Entity = StandardControl::Entity;

// The USB Video Class's standard controls of the camera terminal and the
// processing unit (the window and region-of-interest controls, whose values
// are rectangles, are left out).
constexpr std::array<StandardControl, 37> kStandardControls = {{
    {Entity::kCameraTerminal, 0, 0x01, "scanning_mode", "u8", "menu"},
    {Entity::kCameraTerminal, 1, 0x02, "auto_exposure_mode", "u8", "bitmap"},
    {Entity::kCameraTerminal, 2, 0x03, "auto_exposure_priority", "u8", "boolean"},
    {Entity::kCameraTerminal, 3, 0x04, "exposure_time_absolute", "u32", "integer"},
    {Entity::kCameraTerminal, 4, 0x05, "exposure_time_relative", "s8", "integer"},
    {Entity::kCameraTerminal, 5, 0x06, "focus_absolute", "u16", "integer"},
    {Entity::kCameraTerminal, 6, 0x07, "focus_relative", "s8,u8", "integer"},
    {Entity::kCameraTerminal, 7, 0x09, "iris_absolute", "u16", "integer"},
    {Entity::kCameraTerminal, 8, 0x0A, "iris_relative", "u8", "integer"},
    {Entity::kCameraTerminal, 9, 0x0B, "zoom_absolute", "u16", "integer"},
    {Entity::kCameraTerminal, 10, 0x0C, "zoom_relative", "s8,u8,u8", "integer"},
    {Entity::kCameraTerminal, 11, 0x0D, "pan_tilt_absolute", "s32,s32", "integer"},
    {Entity::kCameraTerminal, 12, 0x0E, "pan_tilt_relative", "s8,u8,s8,u8", "integer"},
    {Entity::kCameraTerminal, 13, 0x0F, "roll_absolute", "s16", "integer"},
    {Entity::kCameraTerminal, 14, 0x10, "roll_relative", "s8,u8", "integer"},
    {Entity::kCameraTerminal, 17, 0x08, "focus_auto", "u8", "boolean"},
    {Entity::kCameraTerminal, 18, 0x11, "privacy", "u8", "boolean"},
    {Entity::kCameraTerminal, 19, 0x12, "focus_simple", "u8", "menu"},
    {Entity::kProcessingUnit, 0, 0x02, "brightness", "s16", "integer"},
    {Entity::kProcessingUnit, 1, 0x03, "contrast", "u16", "integer"},
    {Entity::kProcessingUnit, 2, 0x06, "hue", "s16", "integer"},
    {Entity::kProcessingUnit, 3, 0x07, "saturation", "u16", "integer"},
    {Entity::kProcessingUnit, 4, 0x08, "sharpness", "u16", "integer"},
    {Entity::kProcessingUnit, 5, 0x09, "gamma", "u16", "integer"},
    {Entity::kProcessingUnit, 6, 0x0A, "white_balance_temperature", "u16", "integer"},
    {Entity::kProcessingUnit, 7, 0x0C, "white_balance_component", "u16,u16", "integer"},
    {Entity::kProcessingUnit, 8, 0x01, "backlight_compensation", "u16", "integer"},
    {Entity::kProcessingUnit, 9, 0x04, "gain", "u16", "integer"},
    {Entity::kProcessingUnit, 10, 0x05, "power_line_frequency", "u8", "menu"},
    {Entity::kProcessingUnit, 11, 0x10, "hue_auto", "u8", "boolean"},
    {Entity::kProcessingUnit, 12, 0x0B, "white_balance_temperature_auto", "u8", "boolean"},
    {Entity::kProcessingUnit, 13, 0x0D, "white_balance_component_auto", "u8", "boolean"},
    {Entity::kProcessingUnit, 14, 0x0E, "digital_multiplier", "u16", "integer"},
    {Entity::kProcessingUnit, 15, 0x0F, "digital_multiplier_limit", "u16", "integer"},
    {Entity::kProcessingUnit, 16, 0x11, "analog_video_standard", "u8", "menu"},
    {Entity::kProcessingUnit, 17, 0x12, "analog_lock_status", "u8", "menu"},
    {Entity::kProcessingUnit, 18, 0x13, "contrast_auto", "u8", "boolean"},
}};

// GET_INFO bits.
constexpr uint8_t kInfoSet = 0x02;
// This bit and the next are reported to the client as one flag, autoUpdate. An info byte of 0x0A
// has kInfoSet and kInfoAutoUpdate, so the control is listed with readOnly false and autoUpdate
// true.
constexpr uint8_t kInfoDisabledByAuto = 0x04;
constexpr uint8_t kInfoAutoUpdate = 0x08;

// The camera terminal's type (wTerminalType).
constexpr int kCameraTerminalType = 0x0201;

// One number inside a control's value: its width in bytes (1, 2 or 4 as fieldsOf builds it) and
// whether its top bit is a sign.
struct Field {
    std::size_t size;
    bool isSigned;
};

// The fields of a layout; empty for one it does not know.
std::vector<Field> fieldsOf(const char* layout)
{
    std::vector<Field> fields;
    // A null layout is read as an empty one and gives no fields.
    std::string_view rest = layout != nullptr ? layout : "";
    while (!rest.empty()) {
        // Without a comma, find returns npos and substr(0, npos) takes the whole rest, which is
        // then emptied to end the loop. "s8,u8,u8" is cut into "s8", "u8" and "u8".
        const std::size_t comma = rest.find(',');
        const std::string_view field = rest.substr(0, comma);
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        // The length check comes first, since field[0] and substr(1) need it. One bad field
        // rejects the whole layout, including fields already collected, so a caller never works
        // with part of a layout.
        if (field.size() < 2 || (field[0] != 's' && field[0] != 'u')) {
            return {};
        }
        const std::string_view bits = field.substr(1);
        // Only these three widths are accepted; 0 marks any other text and leads to the empty
        // result below.
        const std::size_t size = bits == "8" ? 1 : bits == "16" ? 2 : bits == "32" ? 4 : 0;
        if (size == 0) {
            return {};
        }
        fields.push_back({size, field[0] == 's'});
    }
    return fields;
}

// One field's value from `bytes` (little-endian), sign-extended when signed.
int64_t fieldValue(const uint8_t* bytes, const Field& field)
{
    uint64_t value = 0;
    for (std::size_t i = 0; i < field.size; ++i) {
        // The byte is widened before the shift; as a promoted int, a high fourth byte would be
        // shifted into the sign bit.
        value |= uint64_t{bytes[i]} << (8 * i);
    }
    const unsigned bits = static_cast<unsigned>(field.size * 8);
    // The bytes 0x9C 0xFF of an s16 give 0xFF9C; the top bit is set, so bits 16 to 63 are filled
    // with ones and the result is -100. As a u16 the same bytes stay 65436. The shift by `bits`
    // needs a field narrower than 8 bytes, which holds for the widths fieldsOf accepts.
    if (field.isSigned && (value >> (bits - 1)) != 0) {
        value |= ~uint64_t{0} << bits;
    }
    return static_cast<int64_t>(value);
}

// A value in the JSON: a number for one field, an array of numbers for
// several, null when the answer was missing or had another size.
void appendValue(std::string& json, const std::optional<std::vector<uint8_t>>& answer, const std::vector<Field>& fields,
                 std::size_t size)
{
    // This check also bounds the reads below: `size` must be the sum of the field sizes, as
    // layoutSize computes it, so the offsets stay inside the answer.
    if (!answer || answer->size() != size) {
        json += "null";
        return;
    }
    if (fields.size() > 1) {
        json += '[';
    }
    std::size_t offset = 0;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i != 0) {
            json += ',';
        }
        fmt::format_to(std::back_inserter(json), "{}", fieldValue(answer->data() + offset, fields[i]));
        offset += fields[i].size;
    }
    if (fields.size() > 1) {
        json += ']';
    }
}

// Sends the requests of one listing, until one of them times out.
class ListingRequests {
public:
    // Only a reference to the callable is kept, so it must outlive this object.
    explicit ListingRequests(const ControlGet& get) : get_(get) { }

    std::optional<std::vector<uint8_t>> request(uint8_t unit, uint8_t selector, uint8_t request, std::size_t size)
    {
        // The flag is never lowered, so after a time-out each later call returns here without
        // reaching the camera.
        if (timedOut_) {
            return std::nullopt;
        }
        std::vector<uint8_t> answer(size, 0);
        const int received = get_(unit, selector, request, answer.data(), static_cast<uint16_t>(size));
        // Only a time-out ends the requests. Any other error, such as a stall on a request the
        // camera does not support, costs just that one value.
        if (received == LIBUSB_ERROR_TIMEOUT) {
            timedOut_ = true;
        }
        if (received < 0) {
            return std::nullopt;
        }
        // Cut to what really arrived, so that a short answer shows in its size and the callers can
        // reject it rather than read the zero padding as data.
        answer.resize(static_cast<std::size_t>(received));
        return answer;
    }

private:
    const ControlGet& get_;
    bool timedOut_ = false;
};

}  // namespace

std::span<const StandardControl> standardControls()
{
    // The table has static storage, so the span and pointers to its entries stay valid for the
    // whole run.
    return kStandardControls;
}

std::size_t layoutSize(const char* layout)
{
    std::size_t size = 0;
    for (const Field& field : fieldsOf(layout)) {
        size += field.size;
    }
    return size;
}

std::vector<AnnouncedControl> announcedControls(const uvc_input_terminal_t* terminals,
                                                const uvc_processing_unit_t* units)
{
    std::vector<AnnouncedControl> announced;
    auto addBits = [&announced](uint8_t unit, uint64_t bits, Entity entity) {
        for (unsigned bit = 0; bit < 64; ++bit) {
            // With a camera terminal, bits of 0x0A has bits 1 and 3 set, which adds
            // auto_exposure_mode and exposure_time_absolute.
            if ((bits >> bit & 1u) == 0) {
                continue;
            }
            // The table is searched by entity and bit because a bit is not an index into it: the
            // camera terminal's bits jump from 14 to 17 and the processing unit's start again at
            // 0. A bit without an entry adds nothing.
            for (const StandardControl& control : standardControls()) {
                if (control.entity == entity && control.bit == bit) {
                    announced.push_back({unit, &control});
                }
            }
        }
    };
    for (const uvc_input_terminal_t* t = terminals; t != nullptr; t = t->next) {
        // The table's bit positions apply to camera terminals, so input terminals of other types
        // are passed over.
        if (static_cast<int>(t->wTerminalType) == kCameraTerminalType) {
            addBits(t->bTerminalID, t->bmControls, Entity::kCameraTerminal);
        }
    }
    for (const uvc_processing_unit_t* u = units; u != nullptr; u = u->next) {
        addBits(u->bUnitID, u->bmControls, Entity::kProcessingUnit);
    }
    return announced;
}

std::string deviceControlsJson(const std::vector<AnnouncedControl>& controls, const ControlGet& get, int& count)
{
    // One object serves the whole listing, so that a time-out on one control also stops the
    // requests of the controls after it.
    ListingRequests requests(get);
    std::map<std::string, int> namesUsed;
    std::string json = "[";
    count = 0;
    for (const AnnouncedControl& announced : controls) {
        const StandardControl& control = *announced.control;
        const std::vector<Field> fields = fieldsOf(control.layout);
        const std::size_t size = layoutSize(control.layout);
        std::string name = control.name;
        // The count is kept under the plain name, since the suffix is added afterwards. If units 2
        // and 5 both announce brightness, the first is listed as "brightness" and the second as
        // "brightness_5".
        if (namesUsed[name]++ != 0) {
            name += "_" + std::to_string(announced.unit);
        }
        // GET_INFO answers with one byte whatever the size of the control's value.
        const std::optional<std::vector<uint8_t>> info =
            requests.request(announced.unit, control.selector, UVC_GET_INFO, 1);
        const bool infoKnown = info && info->size() == 1;
        const uint8_t infoByte = infoKnown ? (*info)[0] : 0;

        if (count != 0) {
            json += ',';
        }
        // Doubled braces print as one. The text ends in a comma, so the info members must follow
        // directly; the object is closed after the values.
        fmt::format_to(std::back_inserter(json),
                       R"({{"name":"{}","unit":{},"selector":{},"entity":"{}","size":{},"layout":"{}","type":"{}",)",
                       name, announced.unit, control.selector,
                       control.entity == Entity::kCameraTerminal ? "camera" : "processing", size, control.layout,
                       control.type);
        if (infoKnown) {
            fmt::format_to(std::back_inserter(json), R"("info":{},"readOnly":{},"autoUpdate":{})", infoByte,
                           (infoByte & kInfoSet) == 0, (infoByte & (kInfoDisabledByAuto | kInfoAutoUpdate)) != 0);
        } else {
            json += R"("info":null,"readOnly":null,"autoUpdate":null)";
        }
        // The array's order is both the order of the requests and that of the JSON members.
        const std::pair<const char*, uint8_t> values[] = {{"min", UVC_GET_MIN},
                                                          {"max", UVC_GET_MAX},
                                                          {"step", UVC_GET_RES},
                                                          {"default", UVC_GET_DEF},
                                                          {"current", UVC_GET_CUR}};
        for (const auto& [key, request] : values) {
            fmt::format_to(std::back_inserter(json), R"(,"{}":)", key);
            // A failed request still writes its key with null, so the object has the same members
            // for every control.
            appendValue(json, requests.request(announced.unit, control.selector, request, size), fields, size);
        }
        json += '}';
        ++count;
    }
    json += ']';
    return json;
}

}  // namespace device_helper
