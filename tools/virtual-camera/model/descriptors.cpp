/*
 * Turns a CameraSpec into the USB descriptor bytes the emulated camera presents. buildDescriptors
 * writes the device descriptor, the strings and then the configuration strictly front to back
 * through Writer, which appends little-endian fields to a vector. Total lengths are known only
 * once their section is finished, so they go out as zero and are patched afterwards. The
 * bmControls bitmaps come from the announced controls, and each VideoStreaming interface gets a
 * block built separately by streamingDescriptors. Lengths in the first byte are worked out by
 * hand, so adding or dropping a field means changing the length beside it.
 */
#include "model/descriptors.h"

#include <algorithm>
#include <array>
#include <optional>

#include "common/string_descriptor.h"
#include "model/usb.h"

namespace ovtest::vcam {

namespace {

// GUID of the uncompressed YUY2 format.
constexpr std::array<uint8_t, 16> kYuy2Guid = {'Y',  'U',  'Y',  '2',  0x00, 0x00, 0x10, 0x00,
                                               0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
// GUIDs of the frame-based formats.
constexpr std::array<uint8_t, 16> kH264Guid = {'H',  '2',  '6',  '4',  0x00, 0x00, 0x10, 0x00,
                                               0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
constexpr std::array<uint8_t, 16> kHevcGuid = {'H',  'E',  'V',  'C',  0x00, 0x00, 0x10, 0x00,
                                               0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
// Extension unit GUID of the camera's own controls.
constexpr std::array<uint8_t, 16> kExtensionGuid = {0x4F, 0x52, 0x56, 0x45, 0x4C, 0x2D, 0x56, 0x43,
                                                    0x41, 0x4D, 0x2D, 0x58, 0x55, 0x00, 0x00, 0x01};

// Appends to a vector owned by the caller, which must outlive the writer. Values wider than their
// field are cut to the low bits without notice, so callers keep counts and lengths within one
// byte.
class Writer {
 public:
  explicit Writer(std::vector<uint8_t>& out) : out_(out) {}
  Writer& u8(unsigned v) {
    out_.push_back(static_cast<uint8_t>(v));
    return *this;
  }
  Writer& u16(unsigned v) { return u8(v & 0xFF).u8((v >> 8) & 0xFF); }
  Writer& u32(uint32_t v) { return u16(v & 0xFFFF).u16(v >> 16); }
  Writer& bytes(const uint8_t* p, size_t n) {
    out_.insert(out_.end(), p, p + n);
    return *this;
  }
  size_t size() const { return out_.size(); }
  // Overwrites two bytes already written, low byte first. The offset counts from the start of the
  // vector, not of the current descriptor, and both bytes must exist.
  void patch16(size_t at, unsigned v) {
    out_[at] = static_cast<uint8_t>(v & 0xFF);
    out_[at + 1] = static_cast<uint8_t>((v >> 8) & 0xFF);
  }

 private:
  std::vector<uint8_t>& out_;
};

// The standard controls of a camera terminal and of a processing unit by
// their bit in the entity's bmControls; the bits do not follow the selectors.
struct StandardBit {
  uint8_t bit;
  uint8_t selector;
};
// Bits 15 and 16 have no entry, and selector 0x08 sits at bit 17, out of sequence, which is why a
// table is needed instead of selector minus one.
constexpr std::array<StandardBit, 20> kCameraTerminalBits = {{
    {0, 0x01},  {1, 0x02},  {2, 0x03},  {3, 0x04},  {4, 0x05},  {5, 0x06},  {6, 0x07},
    {7, 0x09},  {8, 0x0A},  {9, 0x0B},  {10, 0x0C}, {11, 0x0D}, {12, 0x0E}, {13, 0x0F},
    {14, 0x10}, {17, 0x08}, {18, 0x11}, {19, 0x12}, {20, 0x13}, {21, 0x14},
}};
constexpr std::array<StandardBit, 19> kProcessingUnitBits = {{
    {0, 0x02},  {1, 0x03},  {2, 0x06},  {3, 0x07},  {4, 0x08},  {5, 0x09},  {6, 0x0A},
    {7, 0x0C},  {8, 0x01},  {9, 0x04},  {10, 0x05}, {11, 0x10}, {12, 0x0B}, {13, 0x0D},
    {14, 0x0E}, {15, 0x0F}, {16, 0x11}, {17, 0x12}, {18, 0x13},
}};

// A selector missing from a standard entity's table yields nullopt, so that control stays out of
// the bitmap. Any other unit numbers its controls straight through: selector 1 is bit 0, and
// selector 0 has no bit.
std::optional<unsigned> standardBit(uint8_t unit, uint8_t selector) {
  const auto find = [selector](const auto& table) -> std::optional<unsigned> {
    for (const StandardBit& b : table)
      if (b.selector == selector) return b.bit;
    return std::nullopt;
  };
  if (unit == kInputTerminalId) return find(kCameraTerminalBits);
  if (unit == kProcessingUnitId) return find(kProcessingUnitBits);
  return selector == 0 ? std::nullopt
                       : std::optional<unsigned>(selector - 1u);  // an extension unit's own
}

// bmControls bitmap of one entity, `bytes` wide: the bit of every announced
// register of `unit` (maker registers a camera keeps to itself stay out).
std::vector<uint8_t> controlBitmap(const CameraSpec& spec, uint8_t unit, size_t bytes) {
  std::vector<uint8_t> bits(bytes, 0);
  for (const ControlSpec& c : spec.controls) {
    if (c.unit != unit || !c.announced) continue;
    const std::optional<unsigned> bit = standardBit(unit, c.selector);
    // Bits beyond the bitmap's width are dropped. Processing unit selector 0x12 has bit 17, so it
    // sets mask 0x02 in byte 2 of a three-byte bitmap and vanishes from a two-byte one.
    if (bit && *bit / 8 < bytes) bits[*bit / 8] |= static_cast<uint8_t>(1u << (*bit % 8));
  }
  return bits;
}

// Writes one frame descriptor, whose index counts from 1. Without a range the interval list must
// not be empty, and intervals must be nonzero because the bit rate divides by them.
void writeFrame(Writer& w, const FormatSpec& format, const FrameSpec& frame, uint8_t index, uint32_t mjpegMin) {
  const bool frameBased = isFrameBased(format.format);
  const uint8_t subtype = frameBased ? 0x11 : format.format == VideoFormat::Mjpeg ? 0x07 : 0x05;
  const uint32_t shortest = frame.range
                                ? frame.range->min
                                : *std::min_element(frame.intervals.begin(), frame.intervals.end());
  const uint32_t longest = frame.range
                               ? frame.range->max
                               : *std::max_element(frame.intervals.begin(), frame.intervals.end());
  const uint64_t bitsPerFrame = uint64_t{frame.width} * frame.height * 16;
  // Intervals are in units of 100 ns, hence the factor of ten million. At 16 bits per pixel,
  // 640x480 with interval 400000 gives 4915200 * 25 = 122880000 bits per second. The product is
  // made in 64 bits and capped to fit the 32-bit field.
  const auto bitRate = [&](uint32_t interval) {
    return static_cast<uint32_t>(std::min<uint64_t>(bitsPerFrame * 10000000ull / interval, 0xFFFFFFFFull));
  };
  // A range takes three 32-bit values, a list one per interval. The fixed part is 26 bytes for all
  // subtypes, since the frame-based layout trades the buffer size for an equally wide
  // bytes-per-line field. The one-byte length leaves room for at most 57 listed intervals.
  const size_t intervalBytes = frame.range ? 12 : 4 * frame.intervals.size();
  w.u8(26 + intervalBytes).u8(0x24).u8(subtype).u8(index).u8(0x00);
  w.u16(frame.width).u16(frame.height);
  w.u32(bitRate(longest)).u32(bitRate(shortest));
  // Frame-based frames have no buffer size; dwBytesPerLine (0: variable)
  // follows bFrameIntervalType instead.
  if (!frameBased)
    w.u32(maxVideoFrameBufferSize(format.format, frame.width, frame.height, mjpegMin));
  // The interval type is the number of listed intervals; 0 tells the host that a minimum, maximum
  // and step follow instead.
  w.u32(frame.zeroDefaultInterval ? 0 : defaultIntervalOf(frame))
      .u8(frame.range ? 0 : frame.intervals.size());
  if (frameBased) w.u32(0);
  if (frame.range) {
    w.u32(frame.range->min).u32(frame.range->max).u32(frame.range->step);
  } else {
    for (uint32_t interval : frame.intervals) w.u32(interval);
  }
}

// The class-specific descriptors of one VideoStreaming interface: input
// header, then per format its format, frame, still image frame and colour
// matching descriptors.
std::vector<uint8_t> streamingDescriptors(const std::vector<FormatSpec>& formats, uint8_t endpoint,
                                          uint32_t mjpegBufferMin) {
  std::vector<uint8_t> out;
  Writer c(out);
  const auto formatCount = static_cast<unsigned>(formats.size());
  // The header is 13 bytes plus one control byte per format. Its total length, at offset 4, stays
  // zero until the whole block is written.
  c.u8(13 + formatCount).u8(0x24).u8(0x01).u8(formatCount).u16(0).u8(endpoint).u8(0);
  c.u8(kOutputTerminalId).u8(2).u8(0).u8(0).u8(1);
  for (unsigned i = 0; i < formatCount; ++i) c.u8(0);
  for (unsigned f = 0; f < formatCount; ++f) {
    const FormatSpec& format = formats[f];
    const auto frameCount = static_cast<unsigned>(format.frames.size());
    if (format.format == VideoFormat::Mjpeg) {
      c.u8(11).u8(0x24).u8(0x06).u8(f + 1).u8(frameCount).u8(0x01).u8(1).u8(0).u8(0).u8(0).u8(0);
    } else if (format.format == VideoFormat::Yuyv) {
      // value_or returns a temporary; binding it to a const reference keeps it alive until the end
      // of this branch.
      const FormatGuid& guid = format.guid.value_or(kYuy2Guid);
      c.u8(27).u8(0x24).u8(0x04).u8(f + 1).u8(frameCount).bytes(guid.data(), guid.size());
      c.u8(16).u8(1).u8(0).u8(0).u8(0).u8(0);
    } else {
      const FormatGuid& guid =
          format.guid.value_or(format.format == VideoFormat::H264 ? kH264Guid : kHevcGuid);
      c.u8(28).u8(0x24).u8(0x10).u8(f + 1).u8(frameCount).bytes(guid.data(), guid.size());
      c.u8(16).u8(1).u8(0).u8(0).u8(0).u8(0).u8(1);
    }
    for (unsigned i = 0; i < frameCount; ++i)
      writeFrame(c, format, format.frames[i], i + 1, mjpegBufferMin);
    if (!format.stillSizes.empty()) {
      // Endpoint 0 fits the still capture method 2 given in the header, where stills arrive on the
      // video endpoint. The trailing zero says that no compression patterns follow.
      c.u8(5 + 4 * format.stillSizes.size() + 1)
          .u8(0x24)
          .u8(0x03)
          .u8(0)
          .u8(format.stillSizes.size());
      for (const ImageSize& s : format.stillSizes) c.u16(s.width).u16(s.height);
      c.u8(0);
    }
    c.u8(6).u8(0x24).u8(0x0D).u8(1).u8(1).u8(4);
  }
  // Covers the header and all format, frame, still and colour descriptors. One MJPEG format with
  // one frame of three intervals and no stills gives 14 + 11 + 38 + 6 = 69.
  c.patch16(4, static_cast<unsigned>(out.size()));
  return out;
}

}  // namespace

// Raw size is two bytes per pixel; MJPEG frames are raised to the given minimum when that is
// larger.
uint32_t maxVideoFrameBufferSize(VideoFormat format, uint16_t width, uint16_t height, uint32_t mjpegBufferMin) {
  const uint32_t raw = uint32_t{width} * height * 2;
  return format == VideoFormat::Mjpeg ? std::max(raw, mjpegBufferMin) : raw;
}

// Packs a high-speed isochronous size as bytes per transaction in bits 0 to 10 and additional
// transactions from bit 11. For 3072 bytes that is 3 transactions of 1024, giving 0x1400. The
// division rounds down, so only sizes divisible by their transaction count survive a round trip.
uint16_t encodeIsoMaxPacket(uint16_t bytesPerMicroframe) {
  const unsigned transactions = (bytesPerMicroframe + 1023u) / 1024u;
  const unsigned each = bytesPerMicroframe / std::max(1u, transactions);
  return static_cast<uint16_t>(each | ((transactions - 1) << 11));
}

// Reverses the packing: 0x1400 is 1024 times (2 + 1), or 3072 bytes per microframe.
uint16_t decodeIsoMaxPacket(uint16_t wMaxPacketSize) {
  return static_cast<uint16_t>((wMaxPacketSize & 0x07FF) * (((wMaxPacketSize >> 11) & 0x03) + 1));
}

// Same order as the kernel's sysfs descriptors file: device descriptor first, configuration right
// behind it.
std::vector<uint8_t> DescriptorSet::sysfsDescriptors() const {
  std::vector<uint8_t> all = device;
  all.insert(all.end(), configuration.begin(), configuration.end());
  return all;
}

DescriptorSet buildDescriptors(const CameraSpec& spec, uint32_t mjpegBufferMin) {
  DescriptorSet set;
  const bool iso = spec.endpoint == EndpointType::Isochronous;
  if (iso) set.isoAlternates = spec.isoPacketSizes;

  // Strings: fixed indices, 0 in the device descriptor when absent.
  set.strings[0] = {4, usb::kDescString, 0x09, 0x04};
  // Stores the string under its fixed index and returns that index for the descriptor field. An
  // absent string adds no entry and returns 0, which USB reads as no string.
  const auto addString = [&](const std::optional<std::string>& text, uint8_t index) -> uint8_t {
    if (!text) return 0;
    set.strings[index] = stringDescriptor(*text);
    return index;
  };
  const uint8_t iManufacturer = addString(spec.manufacturer, kManufacturerIndex);
  const uint8_t iProduct = addString(spec.product, kProductIndex);
  const uint8_t iSerial = addString(spec.serial, kSerialIndex);

  Writer d(set.device);
  // Class 0xEF, 0x02, 0x01 announces that interfaces are grouped by an association descriptor,
  // which the configuration below supplies.
  d.u8(18).u8(usb::kDescDevice).u16(spec.bcdUsb).u8(0xEF).u8(0x02).u8(0x01).u8(64);
  d.u16(spec.vendorId).u16(spec.productId).u16(spec.bcdDevice);
  d.u8(iManufacturer).u8(iProduct).u8(iSerial).u8(1);

  const bool second = !spec.secondInterfaceFormats.empty();
  const uint8_t interfaceCount = second ? 3 : 2;
  const bool encodingUnit = spec.bcdUvc >= 0x0150;
  Writer c(set.configuration);
  c.u8(9).u8(usb::kDescConfiguration).u16(0).u8(interfaceCount).u8(1).u8(0).u8(0x80).u8(250);
  // Interface association: video interface collection.
  c.u8(8).u8(0x0B).u8(kControlInterface).u8(interfaceCount).u8(0x0E).u8(0x03).u8(0x00).u8(iProduct);
  // VideoControl interface.
  c.u8(9).u8(0x04).u8(kControlInterface).u8(0).u8(spec.statusEndpoint ? 1 : 0).u8(0x0E).u8(0x01).u8(0x00).u8(0);
  // Start of the class-specific VideoControl block, needed later to patch its length.
  const size_t vcStart = c.size();
  c.u8(12 + interfaceCount - 1).u8(0x24).u8(0x01).u16(spec.bcdUvc).u16(0).u32(spec.clockFrequency);
  c.u8(interfaceCount - 1).u8(kStreamingInterface);
  if (second) c.u8(kSecondStreamingInterface);
  // Camera terminal (the register table's announced unit 1 controls are its
  // bmControls).
  const std::vector<uint8_t> terminalControls = controlBitmap(spec, kInputTerminalId, 3);
  c.u8(18).u8(0x24).u8(0x02).u8(kInputTerminalId).u16(0x0201).u8(0).u8(0).u16(0).u16(0).u16(0).u8(3);
  c.bytes(terminalControls.data(), terminalControls.size());
  // Processing unit fed by the camera terminal (the register table's unit 5
  // controls are its bmControls; UVC 1.1 adds bmVideoStandards, 1.5 a third
  // bitmap byte).
  const std::vector<uint8_t> processingControls =
      controlBitmap(spec, kProcessingUnitId, spec.bcdUvc >= 0x0150 ? 3 : 2);
  const bool videoStandards = spec.bcdUvc >= 0x0110;
  // The length follows the UVC release: 11 bytes before 1.1, 12 from 1.1 and 13 from 1.5.
  c.u8(9 + processingControls.size() + (videoStandards ? 1 : 0))
      .u8(0x24)
      .u8(0x05)
      .u8(kProcessingUnitId);
  c.u8(kInputTerminalId).u16(0).u8(processingControls.size());
  c.bytes(processingControls.data(), processingControls.size()).u8(0);
  if (videoStandards) c.u8(0);
  // Extension unit fed by the processing unit.
  const std::vector<uint8_t> xuControls = controlBitmap(spec, kExtensionUnitId, 2);
  unsigned xuCount = 0;
  // Counting the bits set, not the controls in the spec, keeps the count equal to the bitmap,
  // which has room for selectors 1 to 16.
  for (uint8_t b : xuControls) xuCount += static_cast<unsigned>(__builtin_popcount(b));
  c.u8(27).u8(0x24).u8(0x06).u8(kExtensionUnitId).bytes(kExtensionGuid.data(), kExtensionGuid.size());
  c.u8(xuCount).u8(1).u8(kProcessingUnitId).u8(2).bytes(xuControls.data(), xuControls.size()).u8(0);
  // UVC 1.5: an encoding unit between the extension unit and the output
  // terminal (no controls).
  if (encodingUnit) {
    c.u8(13)
        .u8(0x24)
        .u8(0x07)
        .u8(kEncodingUnitId)
        .u8(kExtensionUnitId)
        .u8(0)
        .u8(3)
        .u8(0)
        .u8(0)
        .u8(0);
    c.u8(0).u8(0).u8(0);
  }
  // Output terminal: USB streaming.
  c.u8(9).u8(0x24).u8(0x03).u8(kOutputTerminalId).u16(0x0101).u8(0);
  // The source must be the last unit actually written, or the host would find a broken chain from
  // camera to output.
  c.u8(encodingUnit ? kEncodingUnitId : kExtensionUnitId).u8(0);
  // The length field lies 5 bytes into the header. Patching comes before the status endpoint is
  // written because that endpoint is not part of the class-specific total.
  c.patch16(vcStart + 5, static_cast<unsigned>(c.size() - vcStart));
  if (spec.statusEndpoint) {
    c.u8(7).u8(0x05).u8(kStatusEndpoint).u8(0x03).u16(kStatusMaxPacket).u8(8);
    c.u8(5).u8(0x25).u8(0x03).u16(kStatusMaxPacket);
  }

  // VideoStreaming interface, alternate setting 0.
  const std::vector<uint8_t> streaming =
      streamingDescriptors(spec.formats, kVideoEndpoint, mjpegBufferMin);
  // An isochronous camera has no endpoint in setting 0, so it uses no bandwidth until the host
  // picks another setting; a bulk camera has its endpoint here.
  c.u8(9).u8(0x04).u8(kStreamingInterface).u8(0).u8(iso ? 0 : 1).u8(0x0E).u8(0x02).u8(0x00).u8(0);
  if (!iso) {
    if (!spec.descriptorsAfterEndpoint) c.bytes(streaming.data(), streaming.size());
    c.u8(7).u8(0x05).u8(kVideoEndpoint).u8(0x02).u16(spec.bulkMaxPacket).u8(0);
    // Placed here, the block follows the endpoint, so a parser that attaches class-specific bytes
    // to the preceding standard descriptor finds them with the endpoint, not the interface.
    if (spec.descriptorsAfterEndpoint) c.bytes(streaming.data(), streaming.size());
  } else {
    c.bytes(streaming.data(), streaming.size());
    // Setting n carries packet size isoAlternates[n - 1], so the order of the list fixes the
    // setting numbers.
    for (size_t alt = 0; alt < set.isoAlternates.size(); ++alt) {
      c.u8(9).u8(0x04).u8(kStreamingInterface).u8(alt + 1).u8(1).u8(0x0E).u8(0x02).u8(0x00).u8(0);
      c.u8(7).u8(0x05).u8(kVideoEndpoint).u8(0x05).u16(encodeIsoMaxPacket(set.isoAlternates[alt])).u8(1);
    }
  }
  if (second) {
    const std::vector<uint8_t> more =
        streamingDescriptors(spec.secondInterfaceFormats, kSecondVideoEndpoint, mjpegBufferMin);
    // The second interface is bulk even when the first is isochronous, and its class-specific
    // block comes before the endpoint whatever descriptorsAfterEndpoint says.
    c.u8(9).u8(0x04).u8(kSecondStreamingInterface).u8(0).u8(1).u8(0x0E).u8(0x02).u8(0x00).u8(0);
    c.bytes(more.data(), more.size());
    c.u8(7).u8(0x05).u8(kSecondVideoEndpoint).u8(0x02).u16(spec.bulkMaxPacket).u8(0);
  }
  // Has to stay after the last write, since the total covers every descriptor in the
  // configuration.
  c.patch16(2, static_cast<unsigned>(c.size()));
  return set;
}

}  // namespace ovtest::vcam
