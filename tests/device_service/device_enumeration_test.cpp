// enumerateDevices against emulated cameras: the exact JSON text, the vendor
// filter, escaping, absent strings, and that nothing is left behind.

#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/process/device/device_helper_service_impl.h"
#include "fixture/virtual_camera_test.h"
#include "support/log_capture.h"
#include "support/service_test_support.h"

namespace {

using device_helper::DeviceHelperServiceImpl;
using ovtest::CameraHandle;
using ovtest::CameraSpec;
using test_support::LogCapture;

// Each test attaches emulated cameras through the base fixture and then checks the text that
// enumerateDevices returns. The log capture is declared before the service, so it is already in
// place when the service is constructed and is destroyed after it.
class DeviceEnumerationTest : public ovtest::VirtualCameraTest {
protected:
    LogCapture log;
    DeviceHelperServiceImpl service;

    // Sets the fields that the vendor filter and the serial checks depend on. The others keep the
    // CameraSpec defaults, so a test that compares the whole text sets manufacturer and product
    // itself.
    static CameraSpec camera(uint16_t vendor, uint16_t product, const std::string& serial)
    {
        CameraSpec spec;
        spec.vendorId = vendor;
        spec.productId = product;
        spec.serial = serial;
        return spec;
    }
};

TEST_F(DeviceEnumerationTest, NoCameraGivesAnEmptyArray)
{
    EXPECT_EQ(service.enumerateDevices(), "[]");
}

TEST_F(DeviceEnumerationTest, OneCameraIsWrittenByteForByte)
{
    CameraSpec spec = camera(0x04FC, 0x0001, "A1");
    spec.manufacturer = "M";
    spec.product = "P";
    const CameraHandle cam = addCamera(spec);

    // The ids are written in decimal: 0x04FC is 4 * 256 + 252 = 1276. Bus and address are known
    // only once the camera is attached, so they come from the handle. The doubled braces are how
    // fmt writes one literal brace.
    EXPECT_EQ(service.enumerateDevices(),
              fmt::format(R"([{{"vid":1276,"pid":1,"bus":{},"address":{},"serial":"A1","xuSerial":"",)"
                          R"("manufacturer":"M","product":"P"}}])",
                          cam.busnum, cam.devnum));
    EXPECT_TRUE(log.texts().empty()) << "enumeration writes no log line";
}

TEST_F(DeviceEnumerationTest, OnlyCamerasOfTheVendorAreListedWhereverTheOtherOneIs)
{
    const CameraSpec ours1 = camera(0x04FC, 0x5A01, "OURS1");
    const CameraSpec ours2 = camera(0x04FC, 0x5A02, "OURS2");
    const CameraSpec foreign = camera(0x1234, 0x5678, "OTHER");
    // The foreign camera comes first, in the middle and last, because a separator written for a
    // skipped camera would show up differently each time: as "[,", as ",," or as ",]".
    const std::vector<std::vector<CameraSpec>> orders = {
        {foreign, ours1, ours2},
        {ours1, foreign, ours2},
        {ours1, ours2, foreign},
    };
    for (size_t order = 0; order < orders.size(); ++order) {
        SCOPED_TRACE(fmt::format("foreign camera at position {}", order + 1));
        std::vector<std::string> names;
        for (const CameraSpec& spec : orders[order]) {
            names.push_back(vcam().add(spec).name);
        }

        const std::string text = service.enumerateDevices();
        // These searches run before the parse, which throws on a stray comma; this way a failure
        // still prints the whole text.
        EXPECT_EQ(text.find(",,"), std::string::npos) << text;
        EXPECT_EQ(text.find("[,"), std::string::npos) << text;
        EXPECT_EQ(text.find(",]"), std::string::npos) << text;
        const nlohmann::json list = nlohmann::json::parse(text);
        ASSERT_TRUE(list.is_array());
        ASSERT_EQ(list.size(), 2u) << text;
        // A set leaves the order of the two cameras open. It would also hide a duplicate, which is
        // why the list size is checked first.
        std::set<std::string> serials;
        for (const auto& entry : list) {
            EXPECT_EQ(entry.at("vid"), 1276);
            serials.insert(entry.at("serial").get<std::string>());
        }
        EXPECT_EQ(serials, (std::set<std::string>{"OURS1", "OURS2"}));

        // Each round has to start with no camera attached, or the next one would also list the
        // cameras of this one and fail the size check.
        for (const std::string& name : names) {
            vcam().remove(name);
        }
    }
}

TEST_F(DeviceEnumerationTest, QuotesBackslashesAndControlCharactersAreEscaped)
{
    // Covers the quote, the backslash and two control characters; 0x1f is the highest code that
    // JSON requires to be escaped.
    const std::string serial = "q\"b\\s\x01\x1f";
    CameraSpec spec = camera(0x04FC, 0x5A01, serial);
    spec.manufacturer = "line\nbreak\ttab";
    addCamera(spec);

    const std::string text = service.enumerateDevices();
    EXPECT_THAT(text, testing::HasSubstr(R"("serial":"q\"b\\s\u0001\u001f")"));
    EXPECT_THAT(text, testing::HasSubstr(R"("manufacturer":"line\u000abreak\u0009tab")"));

    // The substrings fix the spelling; parsing shows that the escapes decode to exactly the text
    // the camera was given.
    const nlohmann::json list = nlohmann::json::parse(text);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].at("serial"), serial);
    EXPECT_EQ(list[0].at("manufacturer"), "line\nbreak\ttab");
}

TEST_F(DeviceEnumerationTest, AbsentStringsAreWrittenEmpty)
{
    // Empty string descriptors: libuvc obtains no text for them. (The
    // emulator's control socket cannot express a missing descriptor.)
    CameraSpec spec = camera(0x04FC, 0x5A01, "");
    spec.manufacturer = "";
    spec.product = "Only product";
    const CameraHandle cam = addCamera(spec);

    // 23041 is 0x5A01. A string without text keeps its key with the value "", so a reader of the
    // list finds the same keys in each entry.
    EXPECT_EQ(service.enumerateDevices(),
              fmt::format(R"([{{"vid":1276,"pid":23041,"bus":{},"address":{},"serial":"","xuSerial":"",)"
                          R"("manufacturer":"","product":"Only product"}}])",
                          cam.busnum, cam.devnum));
}

TEST_F(DeviceEnumerationTest, RepeatedCallsLeaveNoLibraryContextBehind)
{
    addCamera();
    const std::string first = service.enumerateDevices();  // warms up lazily created process state
    // The counts are taken after the first call, so state that lives as long as the process is not
    // mistaken for a leak.
    const size_t threads = device_service_test::threadCount();
    const size_t descriptors = device_service_test::openDescriptorCount();
    // A thread or descriptor left behind by each call would add up to five here, and the
    // comparisons below allow no difference at all.
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(service.enumerateDevices(), first);
    }
    EXPECT_EQ(device_service_test::threadCount(), threads);
    EXPECT_EQ(device_service_test::openDescriptorCount(), descriptors);
}

}  // namespace
