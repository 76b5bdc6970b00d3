/*
 * Checks the USB descriptor bytes built from a camera spec, in memory and without a running
 * camera. buildDescriptors turns a spec into device, configuration and string descriptors; walk
 * reduces the configuration to counts and packet sizes, reporting malformed lengths on the way,
 * and the tests compare the result with the values expected for that spec. The last test covers
 * the text conversion behind string descriptors.
 */
#include <gtest/gtest.h>

#include <map>

#include "common/string_descriptor.h"
#include "model/descriptors.h"

namespace {

using namespace ovtest;
using namespace ovtest::vcam;

// Walks a configuration: every descriptor's length fits, and the class
// headers' wTotalLength cover exactly their class-specific descriptors.
struct Walk {
  std::map<uint8_t, int> interfacesByNumber;  // alternate settings seen
  std::vector<uint16_t> isoMaxPackets;
  int formats = 0, frames = 0, stills = 0;
};

Walk walk(const std::vector<uint8_t>& c) {
  Walk w;
  EXPECT_EQ(c[2] | c[3] << 8, static_cast<int>(c.size()));
  size_t vcEnd = 0, vsEnd = 0;
  for (size_t i = 0; i < c.size();) {
    const uint8_t length = c[i], type = c[i + 1];
    EXPECT_GE(length, 2);
    EXPECT_LE(i + length, c.size());
    if (type == 0x04) ++w.interfacesByNumber[c[i + 2]];
    if (type == 0x05 && (c[i + 3] & 0x03) == 0x01) w.isoMaxPackets.push_back(static_cast<uint16_t>(c[i + 4] | c[i + 5] << 8));
    // Both class headers have subtype 1 but keep wTotalLength at different offsets, 5 for
    // VideoControl and 4 for VideoStreaming. VideoControl comes first, so a vcEnd already set
    // marks the second kind.
    if (type == 0x24 && c[i + 2] == 0x01 && !vcEnd) vcEnd = i + (c[i + 5] | c[i + 6] << 8);
    else if (type == 0x24 && c[i + 2] == 0x01) vsEnd = i + (c[i + 4] | c[i + 5] << 8);
    // Inside VideoControl the same subtype numbers name terminals and units, so they count only
    // after the streaming header.
    if (type == 0x24 && vsEnd) {
      if (c[i + 2] == 0x04 || c[i + 2] == 0x06) ++w.formats;
      if (c[i + 2] == 0x05 || c[i + 2] == 0x07) ++w.frames;
      if (c[i + 2] == 0x03) ++w.stills;
    }
    if (vcEnd && i >= vcEnd && type == 0x24 && !vsEnd) ADD_FAILURE() << "VC class descriptor past wTotalLength";
    i += length;
  }
  EXPECT_GT(vcEnd, 0u);
  EXPECT_GT(vsEnd, 0u);
  return w;
}

TEST(Descriptors, DefaultBulkCameraIsConsistent) {
  const DescriptorSet d = buildDescriptors(CameraSpec{});
  ASSERT_EQ(d.device.size(), 18u);
  EXPECT_EQ(d.device[8] | d.device[9] << 8, 0x04FC);
  EXPECT_EQ(d.device[14], kManufacturerIndex);
  EXPECT_EQ(d.device[16], kSerialIndex);
  const Walk w = walk(d.configuration);
  EXPECT_EQ(w.interfacesByNumber, (std::map<uint8_t, int>{{0, 1}, {1, 1}}));
  EXPECT_EQ(w.formats, 2);
  EXPECT_EQ(w.frames, 5);
  EXPECT_EQ(w.stills, 2);
  EXPECT_TRUE(w.isoMaxPackets.empty());
  EXPECT_EQ(d.sysfsDescriptors().size(), 18 + d.configuration.size());
}

TEST(Descriptors, IsochronousCameraHasOneAlternateSettingPerPacketSize) {
  CameraSpec spec;
  spec.endpoint = EndpointType::Isochronous;
  spec.isoPacketSizes = {128, 1024, 2048, 3072};
  spec.serial.reset();
  const DescriptorSet d = buildDescriptors(spec);
  EXPECT_EQ(d.device[16], 0) << "no serial string";
  EXPECT_EQ(d.strings.count(kSerialIndex), 0u);
  const Walk w = walk(d.configuration);
  EXPECT_EQ(w.interfacesByNumber.at(1), 5);  // alternate 0 without endpoint, then four
  // Bits 11 and 12 hold the extra transactions per microframe: 2048 is 1024 with one extra, 3072
  // is 1024 with two.
  EXPECT_EQ(w.isoMaxPackets, (std::vector<uint16_t>{128, 1024, 0x0800 | 1024, 0x1000 | 1024}));
  for (size_t i = 0; i < spec.isoPacketSizes.size(); ++i)
    EXPECT_EQ(decodeIsoMaxPacket(w.isoMaxPackets[i]), spec.isoPacketSizes[i]);
}

TEST(StringDescriptors, Utf8IsSentAsUtf16AndOtherBytesOneByOne) {
  EXPECT_EQ(stringDescriptor("A\"\\"), (std::vector<uint8_t>{8, 3, 'A', 0, '"', 0, '\\', 0}));
  // The second character, U+1F4F7, lies above 0xFFFF and becomes a surrogate pair.
  EXPECT_EQ(toUtf16("\xc3\xa9\xf0\x9f\x93\xb7"), (std::vector<uint16_t>{0x00E9, 0xD83D, 0xDCF7}));
  EXPECT_EQ(toUtf16(std::string("\xff\x00q", 3)), (std::vector<uint16_t>{0xFF, 0x00, 'q'}));
  EXPECT_EQ(stringDescriptor(""), (std::vector<uint8_t>{2, 3}));
  // The length byte counts 2 header bytes plus 2 per character: 126 gives 254, while 127 would
  // give 256.
  EXPECT_TRUE(stringDescriptorFits(std::string(126, 'x')));
  EXPECT_FALSE(stringDescriptorFits(std::string(127, 'x')));
}

}  // namespace
