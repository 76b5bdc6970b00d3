// The bridge's plain parts, without PipeWire or the daemon: the modes a node
// offers and their SPA formats, the node's names from what a camera says of
// itself, and the frames' presentation times from the frame notices.

#include <spa/param/video/format-utils.h>

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/bridge/node_identity.h"
#include "client/bridge/notice_clock.h"
#include "client/bridge/video_mode.h"

namespace {

using bridge::FrameKind;
using bridge::VideoMode;

// One mode as a camera lists it, in the packed form the cases below need. An fps of 0 stands for a
// range of rates instead of a fixed one.
orvel::Resolution mjpeg(int w, int h, int fps)
{
    return {w, h, fps, orvel::kFormatMjpeg, "MJPEG"};
}
orvel::Resolution yuyv(int w, int h, int fps)
{
    return {w, h, fps, orvel::kFormatYuyv, "YUYV"};
}

// The table pairs what a camera lists with what the node offers. The vectors are compared element
// by element, so the order counts too: first each kept size as BGR, then the same sizes in the
// same order as MJPEG.
TEST(OfferedModesTest, EveryMjpegSizeAsBgrThenAsMjpegAndNothingElse)
{
    struct Case {
        const char* what;
        std::vector<orvel::Resolution> listed;
        std::vector<VideoMode> offered;
    };
    // The slot case turns on width * height * 3 bytes, with 256 MiB being 268435456. 9400x9400
    // needs 265080000 bytes and stays; 9472x9472 needs 269156352 and goes. 65535x65535 needs
    // 12884508675 bytes, more than 32 bits can hold.
    const Case cases[] = {
        {"the camera's order, BGR first",
         {mjpeg(1920, 1080, 30), mjpeg(640, 480, 15)},
         {{FrameKind::kBgr, 1920, 1080, 30},
          {FrameKind::kBgr, 640, 480, 15},
          {FrameKind::kMjpeg, 1920, 1080, 30},
          {FrameKind::kMjpeg, 640, 480, 15}}},
        {"YUYV sizes are not the daemon's to decode",
         {yuyv(320, 240, 30), mjpeg(640, 480, 30), yuyv(640, 480, 30)},
         {{FrameKind::kBgr, 640, 480, 30}, {FrameKind::kMjpeg, 640, 480, 30}}},
        {"a size listed twice is offered once",
         {mjpeg(640, 480, 30), mjpeg(640, 480, 30)},
         {{FrameKind::kBgr, 640, 480, 30}, {FrameKind::kMjpeg, 640, 480, 30}}},
        {"a range of rates is offered as a variable rate",
         {mjpeg(800, 600, 0)},
         {{FrameKind::kBgr, 800, 600, 0}, {FrameKind::kMjpeg, 800, 600, 0}}},
        {"sizes without pixels, and pictures over the daemon's 256 MiB slot",
         {mjpeg(0, 480, 30), mjpeg(640, -1, 30), mjpeg(65535, 65535, 30), mjpeg(9472, 9472, 30), mjpeg(9400, 9400, 30)},
         {{FrameKind::kBgr, 9400, 9400, 30}, {FrameKind::kMjpeg, 9400, 9400, 30}}},
        {"no MJPEG at all", {yuyv(640, 480, 30)}, {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(bridge::offeredModes(c.listed), c.offered) << c.what;
    }
}

TEST(OfferedModesTest, EnumFormatsParseBackToTheModesAndForeignFormatsAreRefused)
{
    // Three sizes give six modes, BGR at 0 to 2 and MJPEG at 3 to 5. The last size has a variable
    // rate, so the 0 has to survive the trip through SPA as well.
    const std::vector<VideoMode> modes =
        bridge::offeredModes({mjpeg(1920, 1080, 30), mjpeg(1280, 720, 30), mjpeg(640, 480, 0)});
    // The pods are built inside this storage and the returned pointers refer to it, so it must
    // keep its size and outlive every use of them.
    std::vector<uint8_t> storage(4096);
    spa_pod_builder builder{};
    spa_pod_builder_init(&builder, storage.data(), static_cast<uint32_t>(storage.size()));
    const std::vector<const spa_pod*> pods = bridge::buildEnumFormats(modes, builder);
    ASSERT_EQ(pods.size(), modes.size());
    for (size_t i = 0; i < pods.size(); ++i) {
        // parseFormat returns an optional; an empty one equals no mode, so a pod that cannot be
        // parsed fails here too.
        EXPECT_EQ(bridge::parseFormat(pods[i]), modes[i]) << bridge::describe(modes[i]);
    }
    // BGR is PipeWire's packed B,G,R: what the daemon's decode writes.
    spa_video_info_raw raw{};
    // The first pod is a BGR one because offeredModes puts BGR first. SPA's own parser reads it
    // here, which keeps a mistake shared by the bridge's builder and parser from cancelling out.
    ASSERT_GE(spa_format_video_raw_parse(pods[0], &raw), 0);
    EXPECT_EQ(raw.format, SPA_VIDEO_FORMAT_BGR);

    // Formats this bridge never offers.
    const spa_rectangle size{640, 480};
    uint8_t other[1024];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(other, sizeof other);
    // Raw video with a valid size, wrong only in its pixel order: the subtype alone must not be
    // enough to accept a format.
    const auto* rgb = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_Format, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
        SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
        SPA_POD_Id(SPA_VIDEO_FORMAT_RGB), SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&size)));
    const auto* h264 = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_Format, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
        SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_h264), SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&size)));
    // MJPEG is a subtype the bridge does offer, but without a size no mode can be made from it.
    const auto* sizeless = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_Format, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
        SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_mjpg)));
    // The null pointer stands for a format that is absent; it has to give an empty result, not a
    // crash.
    for (const spa_pod* pod : {rgb, h264, sizeless, static_cast<const spa_pod*>(nullptr)}) {
        EXPECT_FALSE(bridge::parseFormat(pod).has_value());
    }

    // A builder too small keeps what fit and drops the rest.
    uint8_t small[200];
    spa_pod_builder tight = SPA_POD_BUILDER_INIT(small, sizeof small);
    const std::vector<const spa_pod*> fitted = bridge::buildEnumFormats(modes, tight);
    EXPECT_LT(fitted.size(), modes.size());
    // What fits is a prefix of the modes: pod i still belongs to mode i, so modes are dropped from
    // the end and never from the middle.
    for (size_t i = 0; i < fitted.size(); ++i) {
        EXPECT_EQ(bridge::parseFormat(fitted[i]), modes[i]);
    }
}

TEST(OfferedModesTest, BuffersAndTheDaemonsStreamFollowTheMode)
{
    const VideoMode bgr{FrameKind::kBgr, 1920, 1080, 30};
    const VideoMode jpeg{FrameKind::kMjpeg, 1280, 720, 0};
    // For BGR this is 1920 * 1080 * 3 = 6220800 bytes in rows of 5760. A JPEG has no rows, hence
    // stride 0, and its buffer is given the size of the unpacked picture, 1280 * 720 * 3 = 2764800
    // bytes.
    EXPECT_EQ(bridge::frameBufferBytes(bgr), 1920u * 1080u * 3u);
    EXPECT_EQ(bridge::frameStride(bgr), 1920u * 3u);
    EXPECT_EQ(bridge::frameBufferBytes(jpeg), 1280u * 720u * 3u);
    EXPECT_EQ(bridge::frameStride(jpeg), 0u);
    // Both kinds take MJPEG from the camera. nativeMjpeg decides whether the daemon decodes it to
    // BGR or passes the JPEG on.
    const orvel::StreamOptions decoded = bridge::streamOptionsFor(bgr);
    EXPECT_EQ(decoded.format, orvel::kFormatMjpeg);
    EXPECT_FALSE(decoded.nativeMjpeg);
    EXPECT_EQ(decoded.fps, 30);
    const orvel::StreamOptions native = bridge::streamOptionsFor(jpeg);
    EXPECT_TRUE(native.nativeMjpeg);
    EXPECT_EQ(native.width, 1280);
    EXPECT_EQ(native.fps, 30) << "a variable rate asks for 30 fps";
}

// The ids are fixed, so that the cases differ only in serial and product. They show up in node
// names as lower-case hex, 04fc_5a01.
orvel::DeviceInfo camera(const std::string& serial, const std::string& product)
{
    orvel::DeviceInfo info;
    info.vid = 0x04FC;
    info.pid = 0x5A01;
    info.serial = serial;
    info.product = product;
    return info;
}

TEST(NodeIdentityTest, NamesKeepOnlyNameBytesAndDescriptionsNoControls)
{
    struct Case {
        std::string serial;
        std::string product;
        std::string name;  // without the hash, when one follows
        bool hashed;
        std::string description;
    };
    // A serial that had to be changed gets a hash: "A:B" becomes "A_B" plus hash, while a real
    // "A_B" stays bare. In descriptions a newline turns into a space, a trailing control byte
    // vanishes, UTF-8 is kept, and a blank product gives way to a text made from the ids and the
    // serial.
    const Case cases[] = {
        {"VCAM0001", "ORVEL Virtual Camera", "orvel-camera.04fc_5a01_VCAM0001", false, "ORVEL Virtual Camera"},
        {"", "Cam", "orvel-camera.04fc_5a01", false, "Cam"},
        {"A:B", "Cam", "orvel-camera.04fc_5a01_A_B", true, "Cam"},
        {"A_B", "Cam", "orvel-camera.04fc_5a01_A_B", false, "Cam"},
        {"s/../x y", "Cam", "orvel-camera.04fc_5a01_s_.._x_y", true, "Cam"},
        {"S1", "Line\none\x01", "orvel-camera.04fc_5a01_S1", false, "Line one"},
        {"S2", "   ", "orvel-camera.04fc_5a01_S2", false, "ORVEL camera 04fc:5a01:S2"},
        {"S3", "Kamera \xc3\xa4", "orvel-camera.04fc_5a01_S3", false, "Kamera \xc3\xa4"},
    };
    for (const Case& c : cases) {
        const bridge::NodeIdentity id = bridge::nodeIdentityFor(camera(c.serial, c.product));
        SCOPED_TRACE(c.serial);
        EXPECT_EQ(id.name.substr(0, c.name.size()), c.name);
        // The hash part adds nine characters. The exact length also proves that an unchanged
        // serial gets nothing appended.
        EXPECT_EQ(id.name.size(), c.name.size() + (c.hashed ? 9 : 0)) << id.name;
        EXPECT_EQ(id.description, c.description);
        EXPECT_EQ(id.nick, c.description);
    }
    // Two serials that read alike name two nodes.
    EXPECT_NE(bridge::nodeIdentityFor(camera("A:B", "")).name, bridge::nodeIdentityFor(camera("A_B", "")).name);
    // Both serials are changed to "A_B" and both are hashed, so only a hash that depends on the
    // original serial can tell them apart.
    EXPECT_NE(bridge::nodeIdentityFor(camera("A:B", "")).name, bridge::nodeIdentityFor(camera("A/B", "")).name);
}

TEST(NodeIdentityTest, LongDescriptionsAreCutAtACharacterBoundary)
{
    std::string product;
    for (int i = 0; i < 100; ++i) {
        product += "\xc3\xa4";  // two bytes each
    }
    // The product is 1 + 100 * 2 = 201 bytes. The leading 'x' puts every character on an odd
    // offset: 63 of them end at byte 127, and the next would end at 129.
    const std::string description = bridge::nodeIdentityFor(camera("S", "x" + product)).description;
    EXPECT_LE(description.size(), bridge::kMaxDescriptionBytes);
    EXPECT_EQ(description.size(), 127u) << "one byte of 'x' and 63 whole characters";
    // 0xa4 is the second byte of the character, so the last one is whole.
    EXPECT_EQ(static_cast<unsigned char>(description.back()), 0xa4);
}

// Nanoseconds in a millisecond: notices carry milliseconds, take times and results are
// nanoseconds.
constexpr int64_t kMs = 1000000;

TEST(NoticeClockTest, FramesGetTheirNoticesTimeOrTheirTakeTimeLessTheLag)
{
    // The argument is the stream's start in milliseconds; a notice with an earlier time belongs to
    // a stream before it.
    bridge::NoticeClock clock(1000);
    // A notice of an earlier stream, still on its way: not counted.
    clock.noticeArrived(990);
    // Frame 1: its notice came first.
    clock.noticeArrived(1005);
    // Notices are matched to frames by their order, the first counted one to frame 1. This pair
    // also sets the lag, 1007 - 1005 = 2 ms.
    EXPECT_EQ(clock.frameTaken(1, 1007 * kMs), 1005 * kMs);
    // Frame 2 before its notice: taken at 1040.3 ms, lag 2 ms from frame 1.
    EXPECT_EQ(clock.frameTaken(2, 1040 * kMs + 300000), 1038 * kMs + 300000);
    // Its notice comes late; frame 3's is there in time.
    clock.noticeArrived(1038);
    clock.noticeArrived(1071);
    EXPECT_EQ(clock.frameTaken(3, 1073 * kMs + 900000), 1071 * kMs);
    // Frames 1 and 3 got their own notice's time, frame 2 an estimate. The counted notices are
    // 1005, 1038 and 1071; 990 is left out.
    EXPECT_EQ(clock.framesOnNoticeTime(), 2u);
    EXPECT_EQ(clock.notices(), 3u);
    // Frame 4, without its notice, is placed with the lag of the latest
    // frame whose notice arrived: frame 3's 2.9 ms.
    EXPECT_EQ(clock.frameTaken(4, 1105 * kMs), 1105 * kMs - 2900000);
    // Frame 4's notice, late, teaches its own lag (2 ms) to frame 5.
    clock.noticeArrived(1103);
    EXPECT_EQ(clock.frameTaken(5, 1140 * kMs), 1138 * kMs);
}

TEST(NoticeClockTest, WithoutNoticesTimesAreTakeTimesAndTheyOnlyGrow)
{
    bridge::NoticeClock clock(0);
    // With no notice yet there is no lag to subtract, so the take time is used as it is.
    EXPECT_EQ(clock.frameTaken(1, 50 * kMs), 50 * kMs);
    EXPECT_EQ(clock.frameTaken(2, 83 * kMs), 83 * kMs);
    // A notice whose time lies before the previous frame's: never back.
    clock.noticeArrived(80);
    clock.noticeArrived(81);
    clock.noticeArrived(82);
    // The third notice, 82 ms, is frame 3's, but frame 2 was already given 83 ms, so the result is
    // one nanosecond after that. The lag is still learned from the notice itself, 120 - 82 = 38
    // ms, and frame 100 below is placed with it at 2962 ms.
    EXPECT_EQ(clock.frameTaken(3, 120 * kMs), 83 * kMs + 1) << "after frame 2's 83 ms";
    // Frames far ahead of every notice are not matched with stale ones.
    EXPECT_EQ(clock.frameTaken(100, 3000 * kMs), 3000 * kMs - (120 * kMs - 82 * kMs));
}

}  // namespace
