// Description of one emulated camera: everything a test or a configuration
// file can choose. Shared by the emulator and its test fixture.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ovtest {

// H264 and Hevc are frame-based formats (format and frame descriptor
// subtypes 0x10 and 0x11, GUIDs "H264" and "HEVC"): listed, negotiable, and
// streamed as opaque placeholder frames.
enum class VideoFormat : uint8_t { Mjpeg, Yuyv, H264, Hevc };
enum class EndpointType : uint8_t { Bulk, Isochronous };
// FrameInterval: one frame per negotiated interval. AsFastAsPossible: a new
// frame as soon as the previous one has left the camera.
enum class Pacing : uint8_t { FrameInterval, AsFastAsPossible };
enum class FrameSourceKind : uint8_t { Generated, Directory };

struct ImageSize {
  uint16_t width = 0;
  uint16_t height = 0;
  bool operator==(const ImageSize&) const = default;
};

// A continuous range of frame intervals (bFrameIntervalType 0), 100 ns units:
// min, min + step, ... up to max.
struct IntervalRange {
  uint32_t min = 0;
  uint32_t max = 0;
  uint32_t step = 0;
  bool operator==(const IntervalRange&) const = default;
};

// One frame descriptor: a size with its discrete frame intervals (100 ns
// units), or with a continuous range instead (then `intervals` is empty).
// dwDefaultFrameInterval is `defaultInterval`, or when that is 0 the first
// listed interval (the range's minimum). `zeroDefaultInterval` makes the
// descriptor report a dwDefaultFrameInterval of 0, as cameras do that leave
// it unset; the camera itself still answers GET_DEF and rate-0 proposals with
// defaultIntervalOf().
struct FrameSpec {
  FrameSpec() = default;
  FrameSpec(uint16_t w, uint16_t h, std::vector<uint32_t> listed = {})
      : width(w), height(h), intervals(std::move(listed)) {}
  static FrameSpec continuous(uint16_t w, uint16_t h, IntervalRange range,
                              uint32_t defaultInterval = 0) {
    FrameSpec frame(w, h);
    frame.range = range;
    frame.defaultInterval = defaultInterval;
    return frame;
  }

  uint16_t width = 0;
  uint16_t height = 0;
  std::vector<uint32_t> intervals;
  std::optional<IntervalRange> range;
  uint32_t defaultInterval = 0;
  bool zeroDefaultInterval = false;
  bool operator==(const FrameSpec&) const = default;
};

// dwDefaultFrameInterval of a frame.
uint32_t defaultIntervalOf(const FrameSpec& frame);
bool isFrameBased(VideoFormat format);

using FormatGuid = std::array<uint8_t, 16>;

// One format descriptor with its frames and the sizes of its still image
// frame descriptor (the first still size is the one captured). `guid`
// replaces the GUID of an uncompressed or frame-based format (MJPEG has
// none): a format a host may not know; its frames are those of `format`.
struct FormatSpec {
  FormatSpec() = default;
  FormatSpec(VideoFormat kind, std::vector<FrameSpec> listed, std::vector<ImageSize> stills = {},
             std::optional<FormatGuid> id = std::nullopt)
      : format(kind), frames(std::move(listed)), stillSizes(std::move(stills)), guid(id) {}

  VideoFormat format = VideoFormat::Mjpeg;
  std::vector<FrameSpec> frames;
  std::vector<ImageSize> stillSizes;
  std::optional<FormatGuid> guid;
  bool operator==(const FormatSpec&) const = default;
};

// One entry of the control register table, keyed by (unit, selector). Every
// value is `length` bytes, little-endian as UVC sends it; an empty value makes
// the matching GET request stall. `info` is the GET_INFO answer (bit 0 GET
// supported, bit 1 SET). An announced register has its bit in its entity's
// bmControls (the standard bit of its selector for the camera terminal and
// the processing unit); a maker register the camera keeps to itself is not.
struct ControlSpec {
  uint8_t unit = 0;
  uint8_t selector = 0;
  uint8_t info = 0x03;
  uint16_t length = 0;
  std::vector<uint8_t> cur;
  std::vector<uint8_t> min;
  std::vector<uint8_t> max;
  std::vector<uint8_t> def;
  std::vector<uint8_t> res;
  bool announced = true;
  bool operator==(const ControlSpec&) const = default;

  // A standard control of `length` bytes (1, 2 or 4) holding integers:
  // minimum, maximum, resolution, default, the current value starting at the
  // default. Values are stored in `length` bytes, two's complement.
  static ControlSpec integer(uint8_t unit, uint8_t selector, uint16_t length, int64_t min,
                             int64_t max, int64_t step, int64_t def, uint8_t info = 0x03);
};

struct FrameSourceSpec {
  FrameSourceKind kind = FrameSourceKind::Generated;
  // Directory source: every *.jpg / *.jpeg file, sent in byte-wise name order,
  // cycling. Frame k of a stream (k = 0 at each stream start) is file k mod n.
  std::string directory;
  // Optional directory of still JPEGs (same ordering); without it stills are
  // generated at the format's first still size.
  std::string stillDirectory;
  int jpegQuality = 85;
  bool operator==(const FrameSourceSpec&) const = default;
};

struct CameraSpec {
  uint16_t vendorId = 0x04FC;
  uint16_t productId = 0x5A01;
  uint16_t bcdUsb = 0x0200;
  uint16_t bcdDevice = 0x0100;
  // 0x0100 gives a 26-byte probe/commit block, 0x0110 a 34-byte one, 0x0150
  // a 48-byte one (and an encoding unit in the VideoControl descriptors).
  uint16_t bcdUvc = 0x0100;
  // Absent = no string descriptor (index 0 in the device descriptor). Any
  // bytes are allowed; valid UTF-8 is sent as UTF-16, anything else byte by
  // byte. The sysfs attribute holds the bytes unchanged.
  std::optional<std::string> manufacturer = std::string("ORVEL");
  std::optional<std::string> product = std::string("ORVEL Virtual Camera");
  std::optional<std::string> serial = std::string("VCAM0001");
  std::vector<FormatSpec> formats = defaultFormats();
  EndpointType endpoint = EndpointType::Bulk;
  // wMaxPacketSize of the bulk video endpoint: 512 at high speed, 64 (or
  // less) for a full-speed camera (then with bcdUsb 0x0110, sysfs speed 12).
  uint16_t bulkMaxPacket = 512;
  // Bulk only: the streaming interface's class-specific descriptors follow
  // the endpoint descriptor instead of the interface descriptor.
  bool descriptorsAfterEndpoint = false;
  // Non-empty: a second VideoStreaming interface (number 2, bulk endpoint
  // 0x83) with these formats. It is listed in the descriptors and can be
  // claimed; its probe/commit requests stall and it never streams.
  std::vector<FormatSpec> secondInterfaceFormats;
  // Non-zero: the camera answers every probe and commit with this format
  // index (and the proposed frame index brought into its frames), whatever
  // format the host proposed, like firmware that streams one format only.
  uint8_t forcedFormat = 0;
  // dwMaxPayloadTransferSize; 0 = chosen by the camera (bulk: 256 KiB;
  // isochronous: the smallest alternate setting that carries the frame rate).
  uint32_t maxPayload = 0;
  // Isochronous alternate settings 1..n: bytes per microframe each (up to
  // 3 x 1024 with high-bandwidth transactions). Alternate setting 0 has none.
  std::vector<uint16_t> isoPacketSizes = {128, 512, 1024, 2048, 3072};
  Pacing pacing = Pacing::FrameInterval;
  FrameSourceSpec source;
  uint32_t clockFrequency = 48000000;
  bool statusEndpoint = false;
  // The interfaces a kernel driver ("uvcvideo") exists for, like a camera the
  // kernel's UVC driver takes at plug-in: usbfs then answers GETDRIVER with
  // its name, a claim fails while it is bound, DISCONNECT unbinds and CONNECT
  // binds it again (counted in CameraStats). Empty: no kernel driver at all.
  std::vector<uint8_t> kernelDriverInterfaces;
  // Whether that driver is bound at plug-in; false: an administrator has
  // unbound it (a CONNECT still binds it).
  bool kernelDriverBound = true;
  std::vector<ControlSpec> controls = defaultControls();

  static std::vector<FormatSpec> defaultFormats();
  static std::vector<ControlSpec> defaultControls();
  bool operator==(const CameraSpec&) const = default;
};

// The camera's maker-specific registers used by the daemon (on the camera
// terminal, not announced in its bmControls).
inline constexpr uint8_t kButtonUnit = 1;
inline constexpr uint8_t kButtonSelector = 3;
inline constexpr uint16_t kButtonLength = 8;
inline constexpr uint8_t kButtonPressed0 = 0x7A;
inline constexpr uint8_t kButtonPressed1 = 0x60;
inline constexpr uint8_t kValidateUnit = 1;
inline constexpr uint8_t kValidateSelector = 13;
inline constexpr uint16_t kValidateLength = 5;
// The entities of the camera's standard controls: the camera terminal (unit
// 1) and the processing unit (unit 5).
inline constexpr uint8_t kCameraTerminalUnit = 1;
inline constexpr uint8_t kProcessingUnit = 5;

// Interval in 100 ns units for a whole number of frames per second.
constexpr uint32_t intervalForFps(uint32_t fps) { return fps == 0 ? 0 : 10000000u / fps; }

// Throws std::invalid_argument naming the first problem found.
void validate(const CameraSpec& spec);

}  // namespace ovtest
