// getSupportedResolutions against cameras with chosen descriptors.

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/process/device/device_helper_service_impl.h"
#include "fixture/virtual_camera_test.h"
#include "support/log_capture.h"
#include "support/service_test_support.h"

namespace {

using device_helper::DeviceHelperServiceImpl;
using ovtest::CameraSpec;
using ovtest::FormatSpec;
using ovtest::FrameSpec;
using ovtest::VideoFormat;
using test_support::LogCapture;
using testing::ElementsAre;

// Each test describes a camera by its format and frame descriptors, opens it and compares the list
// that the service builds from them. Cameras stay open until the service is destroyed, so several
// can be used in one test as long as their serials differ. The log capture precedes the service
// for the same reason as in the other fixtures: it must exist first and go last.
class DeviceResolutionsTest : public ovtest::VirtualCameraTest {
protected:
    // Plugs in a camera with `formats`, opens it and returns its id.
    std::string openCamera(std::vector<FormatSpec> formats, const std::string& serial = "VCAM0001")
    {
        CameraSpec spec;
        spec.formats = std::move(formats);
        spec.serial = serial;
        addCamera(spec);
        // Only formats and serial are set above, so this relies on the CameraSpec defaults for
        // vendor and product being 0x04FC and 0x5A01. A failed open returns an empty id, which the
        // callers check.
        return service.openDevice(0x04FC, 0x5A01, serial);
    }

    LogCapture log;
    DeviceHelperServiceImpl service;
};

TEST_F(DeviceResolutionsTest, FpsComesFromTheFirstIntervalRoundedToTheNearestInteger)
{
    struct Case {
        uint32_t interval;
        int fps;
    };
    // Intervals are in units of 100 ns, so fps is 10000000 / interval. 333334 gives 29.9999, which
    // truncation would turn into 29. 20000000 gives 0.5 and rounds up to 1, while 30000000 gives
    // 0.33 and becomes 0, so a listed fps can be zero.
    const std::vector<Case> cases = {
        {333333, 30}, {333334, 30}, {666666, 15}, {400000, 25},
        {1000000, 10}, {10000000, 1}, {20000000, 1}, {30000000, 0},
    };
    FormatSpec mjpeg{VideoFormat::Mjpeg, {}, {}};
    // Each frame gets its own size, so an entry can be traced back to its case: the third one, i =
    // 2, is 192x136. The second interval, 166666, would give 60 fps for every entry if the
    // shortest were used.
    for (size_t i = 0; i < cases.size(); ++i) {
        // The first interval counts, not the shortest and not the default.
        mjpeg.frames.push_back(FrameSpec{static_cast<uint16_t>(160 + 16 * i), static_cast<uint16_t>(120 + 8 * i),
                                         {cases[i].interval, 166666}});
    }
    const std::string id = openCamera({mjpeg});
    ASSERT_FALSE(id.empty());

    const nlohmann::json list = nlohmann::json::parse(service.getSupportedResolutions(id));
    // One entry per frame size and not per interval: eight frames with two intervals each give
    // eight entries.
    ASSERT_EQ(list.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(list[i].at("width"), 160 + 16 * i);
        EXPECT_EQ(list[i].at("height"), 120 + 8 * i);
        EXPECT_EQ(list[i].at("fps"), cases[i].fps) << "interval " << cases[i].interval;
        EXPECT_EQ(list[i].at("format"), 7);
        EXPECT_EQ(list[i].at("formatName"), "MJPEG");
    }
    // The count in this line is written out, so it has to change together with the table of cases.
    EXPECT_THAT(log.matching("[getSupportedResolutions]"),
                ElementsAre("[info] [getSupportedResolutions] device=" + id + " count=8"));
}

TEST_F(DeviceResolutionsTest, BothFormatsAreListedInDescriptorOrderWithoutDeduplication)
{
    const FormatSpec yuyv{VideoFormat::Yuyv, {{640, 480, {666666}}, {320, 240, {333333}}}, {}};
    // The last two frames are identical, and their size also appears under YUYV. Dropping repeats,
    // within a format or across both, would leave fewer than the 2 + 3 = 5 entries expected.
    const FormatSpec mjpeg{VideoFormat::Mjpeg, {{640, 480, {333333}}, {320, 240, {333333}}, {320, 240, {333333}}}, {}};
    const std::string id = openCamera({yuyv, mjpeg});
    ASSERT_FALSE(id.empty());

    // The whole text is compared, so the order of the keys and the absence of spaces are fixed as
    // well. The interval 666666 gives 15 fps and 333333 gives 30.
    EXPECT_EQ(service.getSupportedResolutions(id),
              R"([{"width":640,"height":480,"fps":15,"format":3,"formatName":"YUYV"},)"
              R"({"width":320,"height":240,"fps":30,"format":3,"formatName":"YUYV"},)"
              R"({"width":640,"height":480,"fps":30,"format":7,"formatName":"MJPEG"},)"
              R"({"width":320,"height":240,"fps":30,"format":7,"formatName":"MJPEG"},)"
              R"({"width":320,"height":240,"fps":30,"format":7,"formatName":"MJPEG"}])");
    EXPECT_EQ(log.count("[info] [getSupportedResolutions] device=" + id + " count=5"), 1u);
}

// Both orders of the formats and of the frame sizes: a list sorted by format
// or by size would fail one of them.
TEST_F(DeviceResolutionsTest, TheDescriptorOrderOfTheCameraIsKept)
{
    const std::string yuyv640 = R"({"width":640,"height":480,"fps":15,"format":3,"formatName":"YUYV"})";
    const std::string yuyv320 = R"({"width":320,"height":240,"fps":15,"format":3,"formatName":"YUYV"})";
    const std::string mjpeg1080 = R"({"width":1920,"height":1080,"fps":30,"format":7,"formatName":"MJPEG"})";
    const std::string mjpeg720 = R"({"width":1280,"height":720,"fps":30,"format":7,"formatName":"MJPEG"})";
    struct Case {
        std::vector<FormatSpec> formats;
        std::string list;
    };
    const FormatSpec yuyvLargeFirst{VideoFormat::Yuyv, {{640, 480, {666666}}, {320, 240, {666666}}}, {}};
    const FormatSpec yuyvSmallFirst{VideoFormat::Yuyv, {{320, 240, {666666}}, {640, 480, {666666}}}, {}};
    const FormatSpec mjpegSmallFirst{VideoFormat::Mjpeg, {{1280, 720, {333333}}, {1920, 1080, {333333}}}, {}};
    const FormatSpec mjpegLargeFirst{VideoFormat::Mjpeg, {{1920, 1080, {333333}}, {1280, 720, {333333}}}, {}};
    // Within each case one format lists its larger size first and the other its smaller one, so
    // sorting the sizes inside each format fails in either direction.
    const std::vector<Case> cases = {
        {{yuyvLargeFirst, mjpegSmallFirst}, "[" + yuyv640 + "," + yuyv320 + "," + mjpeg720 + "," + mjpeg1080 + "]"},
        {{mjpegLargeFirst, yuyvSmallFirst}, "[" + mjpeg1080 + "," + mjpeg720 + "," + yuyv320 + "," + yuyv640 + "]"},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].list);
        // A camera each, all open at once: reopening one would wait out the
        // hold-off of its closed pipeline.
        const std::string id = openCamera(cases[i].formats, "ORDER" + std::to_string(i));
        ASSERT_FALSE(id.empty());
        EXPECT_EQ(service.getSupportedResolutions(id), cases[i].list);
    }
}

TEST_F(DeviceResolutionsTest, AnMjpegOnlyCameraListsOnlyMjpeg)
{
    // The second size offers two intervals but must still give a single entry, which is why two
    // entries are expected below.
    const FormatSpec mjpeg{VideoFormat::Mjpeg, {{1280, 720, {333333}}, {640, 480, {333333, 666666}}}, {}};
    const std::string id = openCamera({mjpeg});
    ASSERT_FALSE(id.empty());
    const nlohmann::json list = nlohmann::json::parse(service.getSupportedResolutions(id));
    ASSERT_EQ(list.size(), 2u);
    for (const auto& entry : list) {
        EXPECT_EQ(entry.at("format"), 7);
        EXPECT_EQ(entry.at("formatName"), "MJPEG");
    }
}

TEST_F(DeviceResolutionsTest, AnUnknownIdGivesAnEmptyArrayAndOneWarning)
{
    EXPECT_EQ(service.getSupportedResolutions("04fc:5a01:NOPE"), "[]");
    // The complete log is compared, so the line with the count, written for a known device, must
    // not appear here.
    EXPECT_THAT(log.texts(),
                ElementsAre("[warning] [getSupportedResolutions] Session not found for device=04fc:5a01:NOPE"));
}

}  // namespace
