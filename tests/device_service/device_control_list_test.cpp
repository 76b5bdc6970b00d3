// The control listing from descriptors and answers a camera may give:
// announced bits to standard controls, values by layout, and the answers
// that must come out as null (missing, the wrong size) or stop the listing
// (a time-out).

#include <libusb.h>

#include <cstring>
#include <map>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/process/device/session/device_control_list.h"

namespace {

using device_helper::AnnouncedControl;
using device_helper::announcedControls;
using device_helper::deviceControlsJson;
using nlohmann::json;

// A camera's answers by (unit, selector, request); a missing one stalls.
struct FakeCamera {
    // An entry in errors takes precedence over one in answers for the same key.
    std::map<std::tuple<int, int, int>, std::vector<uint8_t>> answers;
    std::map<std::tuple<int, int, int>, int> errors;
    // Counts failed requests too, which lets a test prove that nothing more was asked.
    int requests = 0;

    int get(uint8_t unit, uint8_t selector, uint8_t request, uint8_t* data, uint16_t length)
    {
        ++requests;
        const auto key = std::make_tuple(int{unit}, int{selector}, int{request});
        if (const auto e = errors.find(key); e != errors.end()) {
            return e->second;
        }
        const auto it = answers.find(key);
        if (it == answers.end()) {
            return LIBUSB_ERROR_PIPE;
        }
        // Copies no more than the caller has room for and returns the number copied, as a control
        // transfer does. A 1-byte answer to a 2-byte request therefore returns 1, which is how a
        // test produces an answer of the wrong size.
        const size_t n = std::min<size_t>(length, it->second.size());
        std::memcpy(data, it->second.data(), n);
        return static_cast<int>(n);
    }
};

// Runs the listing against the fake camera and checks what holds for any output: the reported
// count matches the array, and the text is compact JSON.
json listing(const std::vector<AnnouncedControl>& controls, FakeCamera& camera)
{
    // Starts at -1 so that a count never written fails the comparison: cast to size_t it is larger
    // than any array.
    int count = -1;
    const std::string text = deviceControlsJson(
        controls, [&](uint8_t u, uint8_t s, uint8_t r, uint8_t* d, uint16_t l) { return camera.get(u, s, r, d, l); },
        count);
    const json parsed = json::parse(text);
    EXPECT_EQ(static_cast<size_t>(count), parsed.size());
    // Parsing into ordered_json keeps the keys in their order, so dumping it gives the same text
    // back only if there was no white space. Plain json would sort the keys.
    EXPECT_EQ(text, nlohmann::ordered_json::parse(text).dump()) << "no white space, keys in their order";
    return parsed;
}

TEST(DeviceControlList, BitsNameTheStandardControlsNotTheSelectors)
{
    // Value initialisation leaves the next pointers null, which ends the lists linked below.
    uvc_input_terminal_t terminal{};
    terminal.bTerminalID = 1;
    terminal.wTerminalType = UVC_ITT_CAMERA;
    // Bit numbers and selectors do not run in step: bit 17 is selector 0x08 and bit 11 is selector
    // 0x0D, so computing a selector as bit + 1 would give 18 and 12.
    terminal.bmControls = (1u << 17) | (1u << 15) | (1u << 11);  // focus auto, reserved, pan/tilt absolute
    uvc_input_terminal_t media{};
    media.bTerminalID = 7;
    media.wTerminalType = static_cast<enum uvc_it_type>(0x0202);  // a media transport terminal: not a camera
    // Would add an entry for unit 7 if the terminal's type were not looked at.
    media.bmControls = 1;
    terminal.next = &media;
    uvc_processing_unit_t first{};
    first.bUnitID = 5;
    first.bmControls = 1u << 0;  // brightness
    uvc_processing_unit_t second{};
    second.bUnitID = 9;
    second.bmControls = (1u << 0) | (1u << 12);  // brightness again, white balance temperature auto
    first.next = &second;

    const std::vector<AnnouncedControl> controls = announcedControls(&terminal, &first);
    std::vector<std::tuple<int, int, std::string>> got;
    for (const AnnouncedControl& c : controls) {
        got.emplace_back(c.unit, c.control->selector, c.control->name);
    }
    // Terminals come before processing units, and within one entity the order follows the bits:
    // bit 11 before bit 17, with nothing for reserved bit 15.
    EXPECT_EQ(got, (std::vector<std::tuple<int, int, std::string>>{{1, 0x0D, "pan_tilt_absolute"},
                                                                   {1, 0x08, "focus_auto"},
                                                                   {5, 0x02, "brightness"},
                                                                   {9, 0x02, "brightness"},
                                                                   {9, 0x0B, "white_balance_temperature_auto"}}));
    FakeCamera camera;
    const json listed = listing(controls, camera);
    // The first brightness keeps its plain name; the one of unit 9 gets the unit id as a suffix,
    // so names stay unique.
    EXPECT_EQ(listed[3]["name"], "brightness_9") << "a second unit's control is told apart";
    EXPECT_EQ(listed[3]["info"], nullptr) << "nothing answered";
}

TEST(DeviceControlList, ValuesFollowTheLayoutAndOnlyAnswersOfTheRightSizeCount)
{
    uvc_processing_unit_t unit{};
    unit.bUnitID = 5;
    unit.bmControls = 1u << 0;  // brightness, s16
    uvc_input_terminal_t terminal{};
    terminal.bTerminalID = 1;
    terminal.wTerminalType = UVC_ITT_CAMERA;
    terminal.bmControls = 1u << 11;  // pan/tilt absolute, s32,s32
    FakeCamera camera;
    // In the INFO byte bit 0 means GET is supported, bit 1 SET and bit 3 autoupdate. 0x01 lacks
    // bit 1, hence readOnly; 0x0F has both bit 1 and bit 3.
    camera.answers[{5, 2, UVC_GET_INFO}] = {0x01};
    camera.answers[{5, 2, UVC_GET_MIN}] = {0xC0, 0xFF};  // -64
    camera.answers[{5, 2, UVC_GET_MAX}] = {0x40};  // one byte short: not a value
    camera.answers[{5, 2, UVC_GET_CUR}] = {0xFE, 0xFF};  // -2
    camera.answers[{1, 13, UVC_GET_INFO}] = {0x0F};
    // Two little-endian 32-bit numbers: 0x00000E10 is 3600 and 0xFFFFF1F0 is -3600. Pan's other
    // values have no answer and stall, yet this one is still read.
    camera.answers[{1, 13, UVC_GET_DEF}] = {0x10, 0x0E, 0, 0, 0xF0, 0xF1, 0xFF, 0xFF};  // 3600, -3600

    const json listed = listing(announcedControls(&terminal, &unit), camera);
    // An ASSERT, because the indexing below needs both entries.
    ASSERT_EQ(listed.size(), 2u);
    int count = 0;
    // Rendered a second time because the helper returns plain json, which sorts its keys and so
    // cannot show their order.
    const nlohmann::ordered_json ordered = nlohmann::ordered_json::parse(deviceControlsJson(
        announcedControls(&terminal, &unit),
        [&](uint8_t u, uint8_t s, uint8_t r, uint8_t* d, uint16_t l) { return camera.get(u, s, r, d, l); }, count));
    std::vector<std::string> keys;
    for (const auto& item : ordered[0].items()) {
        keys.push_back(item.key());
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"name", "unit", "selector", "entity", "size", "layout", "type", "info",
                                              "readOnly", "autoUpdate", "min", "max", "step", "default", "current"}));
    const json& pan = listed[0];
    EXPECT_EQ(pan["layout"], "s32,s32");
    EXPECT_EQ(pan["size"], 8);
    EXPECT_EQ(pan["default"], json::array({3600, -3600}));
    EXPECT_EQ(pan["readOnly"], false);
    EXPECT_EQ(pan["autoUpdate"], true);
    const json& brightness = listed[1];
    EXPECT_EQ(brightness["min"], -64);
    EXPECT_EQ(brightness["max"], nullptr);
    EXPECT_EQ(brightness["current"], -2);
    EXPECT_EQ(brightness["readOnly"], true);
}

TEST(DeviceControlList, ACameraThatTimesOutIsAskedNoFurther)
{
    uvc_processing_unit_t unit{};
    unit.bUnitID = 5;
    // Bits 0 to 6. Brightness, bit 0, is asked first and is the one control given any answers.
    unit.bmControls = 0x7F;  // seven controls
    FakeCamera camera;
    camera.answers[{5, 2, UVC_GET_INFO}] = {0x03};
    // Unlike a stall, which leaves just its own value null, a time-out stops all further requests,
    // so a dead camera costs one time-out instead of one per value.
    camera.errors[{5, 2, UVC_GET_MIN}] = LIBUSB_ERROR_TIMEOUT;
    const json listed = listing(announcedControls(nullptr, &unit), camera);
    EXPECT_EQ(listed.size(), 7u) << "every announced control is still listed";
    EXPECT_EQ(camera.requests, 2) << "INFO, then the MIN that timed out; nothing after it";
    EXPECT_EQ(listed[6]["info"], nullptr);
}

}  // namespace
