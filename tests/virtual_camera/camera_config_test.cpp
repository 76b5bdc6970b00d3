#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "common/camera_config.h"

namespace {

using namespace ovtest;

TEST(CameraConfig, DefaultCameraRoundTrips) {
  const CameraSpec spec;
  const auto parsed = parseCameraConfig(encodeCameraSpec(spec, "front"));
  ASSERT_EQ(parsed.size(), 1u);
  EXPECT_EQ(parsed[0].name, "front");
  EXPECT_EQ(parsed[0].spec, spec);
}

TEST(CameraConfig, EveryFieldRoundTripsIncludingStringsOfAnyBytes) {
  CameraSpec spec;
  spec.vendorId = 0x1234;
  spec.productId = 0xBEEF;
  spec.bcdUsb = 0x0210;
  spec.bcdDevice = 0x0307;
  spec.bcdUvc = 0x0110;
  spec.manufacturer = std::string("ORVEL \"quoted\" \\ back\\slash ");
  // The space after \xfe also ends the hex escape; an "e" directly behind it would be read as
  // another hex digit.
  spec.product = std::string(" lead\ttab\nnew\x01\x7f\xff\xfe end");
  // The NUL is pushed separately because constructing a std::string from a literal stops at the
  // first NUL.
  spec.product->push_back('\0');
  spec.product->append("after-nul");
  // An absent serial differs from an empty one and has to come back without a value, not as the
  // default.
  spec.serial.reset();
  spec.formats = {{VideoFormat::Yuyv, {{320, 240, {333333}}}, {}},
                  {VideoFormat::Mjpeg, {{800, 600, {166666, 333333, 1000000}}, {64, 48, {333333}}}, {{1024, 768}}}};
  spec.endpoint = EndpointType::Isochronous;
  spec.maxPayload = 1024;
  spec.isoPacketSizes = {256, 1024, 3072};
  spec.pacing = Pacing::AsFastAsPossible;
  spec.source.kind = FrameSourceKind::Directory;
  spec.source.directory = "/tmp/some dir/with \\ and \"";
  spec.source.stillDirectory = "/tmp/stills";
  spec.source.jpegQuality = 70;
  spec.clockFrequency = 30000000;
  spec.statusEndpoint = true;
  spec.controls = {{2, 1, 0x03, 4, {1, 2, 3, 4}, {}, {9, 9, 9, 9}, {0, 0, 0, 0}, {}}};

  const auto parsed = parseCameraConfig(encodeCameraSpec(spec));
  ASSERT_EQ(parsed.size(), 1u);
  EXPECT_EQ(parsed[0].name, "");
  EXPECT_EQ(parsed[0].spec, spec);
  EXPECT_EQ(*parsed[0].spec.product, *spec.product);
  EXPECT_FALSE(parsed[0].spec.serial.has_value());
}

TEST(CameraConfig, HandWrittenFileKeepsDefaultsForKeysLeftOut) {
  const auto cameras = parseCameraConfig(R"(# two cameras
[camera left]
product-id = 0x0a02
serial = L-1
manufacturer = Maker "A" \\ Co\x21

[camera right]
vendor-id = 4660
absent-strings = serial; manufacturer
format1 = mjpeg
format1-frames = 640x480:333333, 666666 ; 320x240:333333
control.1.3 = info=1 len=2 cur=7a60
)");
  ASSERT_EQ(cameras.size(), 2u);
  EXPECT_EQ(cameras[0].name, "left");
  EXPECT_EQ(cameras[0].spec.productId, 0x0A02);
  EXPECT_EQ(cameras[0].spec.vendorId, 0x04FC);
  EXPECT_EQ(*cameras[0].spec.serial, "L-1");
  EXPECT_EQ(*cameras[0].spec.manufacturer, "Maker \"A\" \\ Co!");
  EXPECT_EQ(cameras[0].spec.formats, CameraSpec::defaultFormats());

  const CameraSpec& right = cameras[1].spec;
  EXPECT_EQ(right.vendorId, 0x1234);
  EXPECT_FALSE(right.serial || right.manufacturer);
  EXPECT_EQ(*right.product, *CameraSpec{}.product);
  ASSERT_EQ(right.formats.size(), 1u);
  EXPECT_EQ(right.formats[0].frames, (std::vector<FrameSpec>{{640, 480, {333333, 666666}}, {320, 240, {333333}}}));
  // control.1.3 replaces the built-in button register, selector 13 and the rest stay
  ASSERT_EQ(right.controls.size(), CameraSpec::defaultControls().size());
  EXPECT_EQ(right.controls[0].length, 2);
  EXPECT_EQ(right.controls[0].cur, (std::vector<uint8_t>{0x7A, 0x60}));
  EXPECT_EQ(right.controls[1].selector, kValidateSelector);
}

TEST(CameraConfig, RejectsBadConfigurationsNamingTheProblem) {
  const struct {
    const char* text;
    // Text that the error message has to contain, so that a rejection for some unrelated reason
    // does not pass.
    const char* mentions;
  } cases[] = {
      {"[camera]\nvendor-id = 0x10000\n", "vendor-id"},
      {"[camera]\nvendor-id = twelve\n", "vendor-id"},
      {"[camera]\nabsent-strings = model\n", "absent-strings"},
      {"[camera]\nformat1 = vp9\n", "format1"},
      {"[camera]\nformat1 = mjpeg\nformat1-frames = 640x480\n", "format1-frames"},
      {"[camera]\nformat1 = mjpeg\n", "no frame"},
      {"[camera]\nendpoint = interrupt\n", "endpoint"},
      {"[camera]\nserial = bad \\q escape\n", "serial"},
      {"[camera]\nserial = cut \\x4\n", "serial"},
      {"[camera]\nsource = directory\n", "directory"},
      {"[camera]\niso-packet-sizes = 4000\n", "4000"},
      {"[camera]\ncontrol.1.3 = len=2 cur=00\n", "not 2 bytes"},
      {"[camera]\ncontrol.0.3 = len=1 cur=00\n", "unit 0"},
      {"[webcam]\n", "unknown group"},
      {"not a key file\n", "configuration"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      parseCameraConfig(c.text);
      // Reached when parsing returned normally. The failure is not fatal, so the remaining cases
      // still run.
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.mentions), std::string::npos) << e.what();
    }
  }
}

TEST(CameraConfig, StringEscapesAreExact) {
  const std::string all = [] {
    std::string s;
    // The counter is an int because an unsigned char would wrap before reaching 256 and never end
    // the loop.
    for (int c = 0; c < 256; ++c) s.push_back(static_cast<char>(c));
    return s + " ";
  }();
  EXPECT_EQ(unescapeConfigString(escapeConfigString(all)), all);
  EXPECT_EQ(unescapeConfigString("a\\sb\\\\c\\\"d\\x41"), "a b\\c\"dA");
  EXPECT_THROW(unescapeConfigString("trailing\\"), std::runtime_error);
}

TEST(CameraSpecValidation, RejectsWhatNoCameraCouldDescribe) {
  // Each case makes one change to a default spec. The default itself passes validate at the end of
  // this test, so the change must be what causes the exception.
  const auto rejects = [](auto change) {
    CameraSpec spec;
    change(spec);
    EXPECT_THROW(validate(spec), std::invalid_argument);
  };
  rejects([](CameraSpec& s) { s.formats.clear(); });
  rejects([](CameraSpec& s) { s.formats[0].frames[0].intervals.clear(); });
  rejects([](CameraSpec& s) { s.formats[0].frames[0].intervals = {0}; });
  rejects([](CameraSpec& s) { s.formats[1].frames[0].width = 641; });  // YUYV needs pairs of pixels
  rejects([](CameraSpec& s) { s.product = std::string(127, 'x'); });   // more than 126 UTF-16 units
  rejects([](CameraSpec& s) { s.controls.push_back(s.controls[0]); });
  rejects([](CameraSpec& s) {
    // A high-speed isochronous endpoint carries at most three packets of 1024 bytes, 3072 in all,
    // per microframe.
    s.endpoint = EndpointType::Isochronous;
    s.maxPayload = 4096;
  });
  EXPECT_NO_THROW(validate(CameraSpec{}));
}

}  // namespace
