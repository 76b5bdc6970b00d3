/*
 * Builds the emulator's stock camera tables and decides whether a CameraSpec is consistent enough
 * to use. CameraSpec calls defaultFormats() and defaultControls() from its member initialisers, so
 * each default-constructed spec starts with its own copy of both tables. validate() walks a
 * finished spec without changing it and hands the format lists to validateFormats(), which passes
 * each frame to validateFrame(). All of these checks end in require(), whose exception stops the
 * walk at the first violated rule. Some checks rely on earlier ones, so their order matters.
 */
#include "common/camera_spec.h"

#include <algorithm>
#include <set>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "common/string_descriptor.h"

namespace ovtest {

// List position is the format index, counted from 1: MJPEG is format 1 and YUYV format 2, the
// numbers forcedFormat refers to.
std::vector<FormatSpec> CameraSpec::defaultFormats() {
  // Integer division truncates: 30 fps gives 10000000 / 30 = 333333 and 15 fps gives 666666. The
  // 30 fps entry comes first, and defaultInterval stays 0, so defaultIntervalOf() picks 333333 for
  // these frames.
  const std::vector<uint32_t> fps30and15 = {intervalForFps(30), intervalForFps(15)};
  FormatSpec mjpeg;
  mjpeg.format = VideoFormat::Mjpeg;
  mjpeg.frames = {{1920, 1080, fps30and15}, {1280, 720, fps30and15}, {640, 480, fps30and15}};
  mjpeg.stillSizes = {{2592, 1944}, {1920, 1080}};
  FormatSpec yuyv;
  yuyv.format = VideoFormat::Yuyv;
  yuyv.frames = {{640, 480, {intervalForFps(30)}}, {1280, 720, {intervalForFps(10)}}};
  yuyv.stillSizes = {{640, 480}};
  return {mjpeg, yuyv};
}

// Each (unit, selector) pair may appear once, or validate() rejects the default camera. The two
// maker registers share unit 1 with the camera terminal's controls, so a new terminal control must
// avoid selectors 3 and 13.
std::vector<ControlSpec> CameraSpec::defaultControls() {
  ControlSpec button;
  button.unit = kButtonUnit;
  button.selector = kButtonSelector;
  button.info = 0x03;
  button.length = kButtonLength;
  // Each value is filled to the register's full length, because validate() accepts only an empty
  // value or one of exactly `length` bytes.
  button.cur.assign(kButtonLength, 0x00);
  button.def.assign(kButtonLength, 0x00);
  button.min.assign(kButtonLength, 0x00);
  button.max.assign(kButtonLength, 0xFF);
  button.res.assign(kButtonLength, 0x00);
  // With the low byte first, a 1 in byte 0 followed by zeros reads as a resolution of 1 across the
  // whole register.
  button.res[0] = 0x01;

  ControlSpec validate;
  validate.unit = kValidateUnit;
  validate.selector = kValidateSelector;
  validate.info = 0x03;
  validate.length = kValidateLength;
  validate.cur.assign(kValidateLength, 0x00);
  validate.def.assign(kValidateLength, 0x00);
  validate.min.assign(kValidateLength, 0x00);
  validate.max.assign(kValidateLength, 0xFF);
  validate.res.assign(kValidateLength, 0x00);
  validate.res[0] = 0x01;
  button.announced = false;
  validate.announced = false;

  // What a webcam of this kind offers: exposure, focus, zoom and a privacy
  // shutter switch (read-only) on the camera terminal, the picture controls
  // on the processing unit.
  constexpr uint8_t ct = kCameraTerminalUnit;
  constexpr uint8_t pu = kProcessingUnit;
  // The zeros for minimum, maximum and step are replaced just below. What remains from this call
  // is the one-byte default and current value of 8, aperture priority.
  ControlSpec aeMode = ControlSpec::integer(ct, 0x02, 1, 0, 0, 0, 8);
  aeMode.min.clear();  // a bitmap: GET_RES lists the modes (manual 1, aperture priority 8)
  aeMode.max.clear();
  aeMode.res = {0x09};
  return {button,
          validate,
          aeMode,
          ControlSpec::integer(ct, 0x04, 4, 3, 2047, 1, 250),   // exposure time, 100 us units
          ControlSpec::integer(ct, 0x06, 2, 0, 250, 5, 0),      // focus (absolute)
          ControlSpec::integer(ct, 0x08, 1, 0, 1, 1, 1),        // focus, auto
          ControlSpec::integer(ct, 0x0B, 2, 100, 500, 1, 100),  // zoom (absolute)
          ControlSpec::integer(ct, 0x11, 1, 0, 1, 1, 0,
                               0x01),                     // privacy: the shutter switch, read-only
          ControlSpec::integer(pu, 0x01, 2, 0, 2, 1, 1),  // backlight compensation
          ControlSpec::integer(pu, 0x02, 2, -64, 64, 1, 0),         // brightness
          ControlSpec::integer(pu, 0x03, 2, 0, 95, 1, 32),          // contrast
          ControlSpec::integer(pu, 0x04, 2, 0, 100, 1, 0),          // gain
          ControlSpec::integer(pu, 0x05, 1, 0, 2, 1, 1),            // power line frequency: 50 Hz
          ControlSpec::integer(pu, 0x06, 2, -2000, 2000, 100, 0),   // hue
          ControlSpec::integer(pu, 0x07, 2, 0, 100, 1, 64),         // saturation
          ControlSpec::integer(pu, 0x08, 2, 0, 7, 1, 3),            // sharpness
          ControlSpec::integer(pu, 0x09, 2, 100, 500, 1, 300),      // gamma
          ControlSpec::integer(pu, 0x0A, 2, 2800, 6500, 10, 4600),  // white balance temperature
          ControlSpec::integer(pu, 0x0B, 1, 0, 1, 1, 1)};  // white balance temperature, auto
}

// The current value starts as a copy of the default. Brightness, for example, has length 2 and
// minimum -64, which is stored as C0 FF, while its default 0 gives 00 00 for both def and cur.
ControlSpec ControlSpec::integer(uint8_t unit, uint8_t selector, uint16_t length, int64_t min,
                                 int64_t max, int64_t step, int64_t def, uint8_t info) {
  // Takes the low `length` bytes of the 64-bit value, lowest first: 4600 is 0x11F8 and becomes F8
  // 11. Going through uint64_t keeps the sign bits as plain bits for the shift. Higher bytes are
  // dropped without an error, so the caller must pick a length that holds the value. The shift is
  // defined only for lengths up to 8.
  const auto bytes = [length](int64_t value) {
    std::vector<uint8_t> out(length);
    for (uint16_t i = 0; i < length; ++i)
      out[i] = static_cast<uint8_t>(static_cast<uint64_t>(value) >> (8 * i));
    return out;
  };
  ControlSpec c;
  c.unit = unit;
  c.selector = selector;
  c.info = info;
  c.length = length;
  c.min = bytes(min);
  c.max = bytes(max);
  c.res = bytes(step);
  c.def = bytes(def);
  c.cur = c.def;
  return c;
}

// An explicit default wins, then the range's minimum, then the first listed interval.
// zeroDefaultInterval is not consulted here. The 0 for a frame with no intervals at all cannot
// occur once validate() has accepted the spec.
uint32_t defaultIntervalOf(const FrameSpec& frame) {
  if (frame.defaultInterval != 0) return frame.defaultInterval;
  if (frame.range) return frame.range->min;
  return frame.intervals.empty() ? 0 : frame.intervals.front();
}

// validateFormats() uses this to forbid still sizes, so a new frame-based VideoFormat value has to
// be added here too.
bool isFrameBased(VideoFormat format) {
  return format == VideoFormat::H264 || format == VideoFormat::Hevc;
}

namespace {

// The message is built before the call even when the check passes, so its arguments must be valid
// to evaluate in either case.
void require(bool ok, const std::string& what) {
  if (!ok) throw std::invalid_argument(what);
}

void validateFrame(const FrameSpec& frame, VideoFormat format) {
  const std::string name = fmt::format("frame {}x{}", frame.width, frame.height);
  if (frame.range) {
    const IntervalRange& r = *frame.range;
    require(frame.intervals.empty(), name + " has both listed intervals and a range");
    require(r.min > 0 && r.max >= r.min, name + " has a range that is not 0 < min <= max");
    // A step of 0 is accepted only when the range is a single value, where there is nothing to
    // step through.
    require(r.step > 0 || r.min == r.max, name + " has a range with a step of 0");
    if (frame.defaultInterval != 0)
      require(frame.defaultInterval >= r.min && frame.defaultInterval <= r.max,
              name + " has a default interval outside its range");
  } else {
    require(!frame.intervals.empty() && frame.intervals.size() <= 32,
            name + " needs 1 to 32 intervals");
    // A 0 cannot be a real interval, since defaultInterval uses 0 for "not set". This also catches
    // intervalForFps(0), which returns 0.
    for (uint32_t interval : frame.intervals) require(interval > 0, name + " has an interval of 0");
    // The default must equal a listed value exactly: 333334 is refused when the list holds 333333.
    if (frame.defaultInterval != 0)
      require(std::find(frame.intervals.begin(), frame.intervals.end(), frame.defaultInterval) !=
                  frame.intervals.end(),
              name + " has a default interval it does not list");
  }
  require(!frame.zeroDefaultInterval || frame.defaultInterval == 0,
          name + " has a default interval and reports 0 as its default");
  // YUYV stores pixels in pairs that share their chroma samples, so an odd width would leave half
  // a pair at the end of each row.
  if (format == VideoFormat::Yuyv)
    require(frame.width % 2 == 0, fmt::format("YUYV frame width {} is odd", frame.width));
}

void validateFormats(const std::vector<FormatSpec>& formats, const std::string& label) {
  require(!formats.empty(), label + " needs at least one format");
  require(formats.size() <= 32, "at most 32 formats");
  // Messages count formats from 1, like forcedFormat and the format keys of the configuration
  // file.
  for (size_t f = 0; f < formats.size(); ++f) {
    const FormatSpec& format = formats[f];
    require(!format.frames.empty(), fmt::format("format {} has no frame", f + 1));
    require(format.frames.size() <= 64, fmt::format("format {} has more than 64 frames", f + 1));
    require(format.stillSizes.size() <= 32, fmt::format("format {} has more than 32 still sizes", f + 1));
    require(!isFrameBased(format.format) || format.stillSizes.empty(),
            fmt::format("format {} is frame-based and cannot have still sizes", f + 1));
    require(!format.guid || format.format != VideoFormat::Mjpeg,
            fmt::format("format {} is MJPEG, which has no GUID", f + 1));
    for (const FrameSpec& frame : format.frames) {
      // This has to be tested here because validateFrame() would not notice a width of 0, which
      // passes its even-width test.
      require(frame.width > 0 && frame.height > 0, fmt::format("format {} has a frame of size 0", f + 1));
      validateFrame(frame, format.format);
    }
    for (const ImageSize& still : format.stillSizes) {
      require(still.width > 0 && still.height > 0, fmt::format("format {} has a still size of 0", f + 1));
      if (format.format == VideoFormat::Yuyv)
        require(still.width % 2 == 0, fmt::format("YUYV still width {} is odd", still.width));
    }
  }
}

}  // namespace

void validate(const CameraSpec& spec) {
  validateFormats(spec.formats, "a camera");
  // 0 means no forcing, so the upper bound is the list size itself: with the two default formats
  // 0, 1 and 2 pass and 3 fails. Formats of the second interface do not count.
  require(spec.forcedFormat <= spec.formats.size(),
          fmt::format("forced format {} is not one of the {} formats", spec.forcedFormat,
                      spec.formats.size()));
  // An empty list means there is no second interface, so it must skip validateFormats(), which
  // refuses empty lists.
  if (!spec.secondInterfaceFormats.empty())
    validateFormats(spec.secondInterfaceFormats, "a second interface");
  require(spec.bulkMaxPacket >= 8 && spec.bulkMaxPacket <= 1024, "bulk max packet must be 8..1024");
  require(!spec.descriptorsAfterEndpoint || spec.endpoint == EndpointType::Bulk,
          "only a bulk camera can place its streaming descriptors after the endpoint");
  require(!spec.isoPacketSizes.empty() || spec.endpoint == EndpointType::Bulk,
          "an isochronous camera needs at least one alternate setting");
  require(spec.isoPacketSizes.size() <= 15, "at most 15 isochronous alternate settings");
  // The sizes are checked for a bulk camera as well, although only an isochronous one must have
  // any.
  for (uint16_t size : spec.isoPacketSizes) {
    require(size > 0 && size <= 3072, fmt::format("isochronous packet size {} not in 1..3072", size));
    if (size > 1024) {
      // Rounds up to the number of transactions of at most 1024 bytes: 2048 gives 3071 / 1024 = 2
      // and splits evenly, while 2050 gives 3 and is refused because 2050 % 3 is 1.
      const unsigned transactions = (size + 1023u) / 1024u;
      require(size % transactions == 0,
              fmt::format("isochronous packet size {} is not {} equal transactions", size, transactions));
    }
  }
  if (spec.endpoint == EndpointType::Isochronous && spec.maxPayload != 0) {
    uint16_t largest = 0;
    // The list cannot be empty here, as an isochronous camera without sizes was refused above.
    // With the default sizes the accepted payloads are 13 to 3072, so at least one byte follows
    // the 12-byte header.
    for (uint16_t size : spec.isoPacketSizes) largest = std::max(largest, size);
    require(spec.maxPayload <= largest && spec.maxPayload > 12,
            fmt::format("isochronous max payload {} not in 13..{}", spec.maxPayload, largest));
  }
  if (spec.endpoint == EndpointType::Bulk && spec.maxPayload != 0)
    require(spec.maxPayload > 12, "bulk max payload must exceed the 12-byte payload header");
  // Only the presence of a path is checked, not whether the directory exists or holds pictures.
  require(spec.source.kind != FrameSourceKind::Directory || !spec.source.directory.empty(),
          "a directory source needs a directory");
  require(spec.source.jpegQuality >= 1 && spec.source.jpegQuality <= 100, "JPEG quality must be 1..100");
  require(spec.clockFrequency > 0, "clock frequency must not be 0");
  // Interface numbers run from 0, so the valid ones are 0 and 1, plus 2 when a second streaming
  // interface exists.
  const unsigned interfaces = spec.secondInterfaceFormats.empty() ? 2 : 3;
  std::set<uint8_t> drivers;
  for (uint8_t number : spec.kernelDriverInterfaces) {
    require(number < interfaces,
            fmt::format("kernel driver for interface {}, which the camera does not have", number));
    require(drivers.insert(number).second,
            fmt::format("kernel driver for interface {} listed twice", number));
  }
  for (const auto* text : {&spec.manufacturer, &spec.product, &spec.serial}) {
    // Absent strings are skipped, which also keeps the optional from being dereferenced while
    // empty.
    if (*text) require(stringDescriptorFits(**text), "a string is too long for a string descriptor");
  }
  std::set<std::pair<uint8_t, uint8_t>> seen;
  for (const ControlSpec& control : spec.controls) {
    require(control.unit != 0, "control unit 0 is the interface itself");
    require(control.length > 0, fmt::format("control {}/{} has length 0", control.unit, control.selector));
    require(seen.insert({control.unit, control.selector}).second,
            fmt::format("control {}/{} listed twice", control.unit, control.selector));
    for (const auto* value : {&control.cur, &control.min, &control.max, &control.def, &control.res}) {
      require(value->empty() || value->size() == control.length,
              fmt::format("control {}/{} has a value that is not {} bytes", control.unit, control.selector,
                          control.length));
    }
    // Bit 0 of info promises that GET works, so a current value must exist. A register with info
    // 0x02, SET only, may leave it empty.
    require(!control.cur.empty() || !(control.info & 0x01),
            fmt::format("control {}/{} supports GET but has no current value", control.unit, control.selector));
  }
}

}  // namespace ovtest
