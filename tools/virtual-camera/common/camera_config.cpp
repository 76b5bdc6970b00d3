/*
 * Converts camera descriptions between CameraSpec and a text configuration in GLib's key file
 * syntax. When reading, loadCameraConfig passes the file's text to parseCameraConfig, which turns
 * each group into a spec through parseGroup and then runs validate on it. A group starts from the
 * CameraSpec defaults and replaces only what its keys name, so an absent key and an empty one
 * differ. encodeCameraSpec goes the other way, and its key names, value words and separators have
 * to match what parseGroup accepts. Bad input is reported by exceptions derived from
 * std::runtime_error that name the group or key at fault.
 */
#include "common/camera_config.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

#include <fmt/format.h>
#include <glib.h>

namespace ovtest {

namespace {

// Used by both directions: the writer puts it in the group header and parseCameraConfig requires
// it there.
constexpr std::string_view kGroupPrefix = "camera";

// A GKeyFile comes from GLib's own allocator and has to go back through g_key_file_free, so the
// default delete would be wrong.
struct KeyFileDeleter {
  void operator()(GKeyFile* file) const { g_key_file_free(file); }
};
using KeyFilePtr = std::unique_ptr<GKeyFile, KeyFileDeleter>;

// For strings that GLib returns as newly allocated copies, which the caller has to release with
// g_free.
struct GFreeDeleter {
  void operator()(void* p) const { g_free(p); }
};
using GCharPtr = std::unique_ptr<gchar, GFreeDeleter>;

// Stays inside this file; callers of the public functions catch it as std::runtime_error.
class ParseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Strips spaces and tabs only. The result points into the caller's text and is valid no longer
// than that text.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Trims the parts and drops the empty ones, so "512; 1024;" gives two parts and a blank value
// gives none. The parts are views into s and must not outlive its text.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  while (true) {
    const size_t pos = s.find(sep);
    // For the last part pos is npos, and substr then takes all that remains.
    std::string_view part = trim(s.substr(0, pos));
    if (!part.empty()) parts.push_back(part);
    if (pos == std::string_view::npos) break;
    s.remove_prefix(pos + 1);
  }
  return parts;
}

// Accepts decimal or 0x-prefixed hex and returns a value of at most max, so callers can cast to a
// narrower type without loss as long as max fits that type. A leading zero does not mean octal:
// "010" is ten.
uint64_t parseNumber(std::string_view text, uint64_t max, const std::string& where) {
  text = trim(text);
  int base = 10;
  // std::from_chars knows no 0x prefix, so it is removed here. A bare "0x" is too short for this
  // branch, is read as decimal, stops at the x and is rejected below.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  // from_chars stops quietly at the first character it cannot use, so the end pointer must be
  // compared as well: "12ab" would otherwise pass as 12. A value too large for 64 bits arrives as
  // an error code.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value > max)
    throw ParseError(fmt::format("{}: '{}' is not a number up to {}", where, text, max));
  return value;
}

// The words are matched in lower case only; "True" is an error, not false.
bool parseBool(std::string_view text, const std::string& where) {
  text = trim(text);
  if (text == "true" || text == "1" || text == "yes") return true;
  if (text == "false" || text == "0" || text == "no") return false;
  throw ParseError(fmt::format("{}: '{}' is not true or false", where, text));
}

// Takes bare digit pairs, so "7a60" becomes 0x7A, 0x60. A 0x in front of the whole string is
// rejected, since "0x" is not a valid pair. Empty text gives an empty vector.
std::vector<uint8_t> parseHex(std::string_view text, const std::string& where) {
  text = trim(text);
  if (text.size() % 2 != 0) throw ParseError(fmt::format("{}: odd number of hex digits", where));
  std::vector<uint8_t> bytes;
  // The prefix is put before each pair to make parseNumber read it as hex; without it "10" would
  // become ten.
  for (size_t i = 0; i < text.size(); i += 2)
    bytes.push_back(static_cast<uint8_t>(parseNumber(fmt::format("0x{}", text.substr(i, 2)), 0xFF, where)));
  return bytes;
}

// Inverse of parseHex. The padding to two digits matters, because parseHex cuts the text into
// pairs: 5 has to appear as 05.
std::string hex(const std::vector<uint8_t>& bytes) {
  std::string out;
  for (uint8_t b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

// Splits at the first x, so the width has to be decimal: a width of 0x780 would be cut after its
// 0. The limit of 0xFFFF keeps the casts to 16 bits lossless.
ImageSize parseSize(std::string_view text, const std::string& where) {
  const size_t x = text.find('x');
  if (x == std::string_view::npos) throw ParseError(fmt::format("{}: '{}' is not WIDTHxHEIGHT", where, text));
  return {static_cast<uint16_t>(parseNumber(text.substr(0, x), 0xFFFF, where)),
          static_cast<uint16_t>(parseNumber(text.substr(x + 1), 0xFFFF, where))};
}

// Reads entries separated by semicolons. "1920x1080:333333,666666@666666" gives one frame with two
// intervals and 666666 as default. Without the @ part, defaultInterval and zeroDefaultInterval
// keep what FrameSpec starts with.
std::vector<FrameSpec> parseFrames(std::string_view text, const std::string& where) {
  std::vector<FrameSpec> frames;
  for (std::string_view item : split(text, ';')) {
    const size_t colon = item.find(':');
    if (colon == std::string_view::npos)
      throw ParseError(fmt::format("{}: '{}' is not WIDTHxHEIGHT:INTERVAL,...", where, item));
    const ImageSize size = parseSize(trim(item.substr(0, colon)), where);
    FrameSpec frame{size.width, size.height, {}};
    std::string_view intervals = item.substr(colon + 1);
    // INTERVALS[@DEFAULT]; INTERVALS is I,I,... or a range MIN-MAX/STEP.
    // @0 makes the descriptor report a default interval of 0.
    if (const size_t at = intervals.find('@'); at != std::string_view::npos) {
      frame.defaultInterval =
          static_cast<uint32_t>(parseNumber(intervals.substr(at + 1), 0xFFFFFFFF, where));
      // Keeps an explicit @0 apart from a missing default, so that encodeFrames can write it
      // again.
      frame.zeroDefaultInterval = frame.defaultInterval == 0;
      // The default is cut off before the range and list are read; otherwise the last number would
      // include the @ and fail to parse.
      intervals = intervals.substr(0, at);
    }
    // A dash selects the range form: "333333-1000000/333333" gives min 333333, max 1000000 and
    // step 333333. The slash is looked for after the dash, and the list of single intervals stays
    // empty.
    if (const size_t dash = intervals.find('-'); dash != std::string_view::npos) {
      const size_t slash = intervals.find('/', dash);
      if (slash == std::string_view::npos)
        throw ParseError(fmt::format("{}: '{}' is not MIN-MAX/STEP", where, intervals));
      frame.range = IntervalRange{
          static_cast<uint32_t>(parseNumber(intervals.substr(0, dash), 0xFFFFFFFF, where)),
          static_cast<uint32_t>(
              parseNumber(intervals.substr(dash + 1, slash - dash - 1), 0xFFFFFFFF, where)),
          static_cast<uint32_t>(parseNumber(intervals.substr(slash + 1), 0xFFFFFFFF, where))};
    } else {
      // Empty items are skipped, so nothing after the colon leaves the frame with no intervals and
      // raises no error here.
      for (std::string_view interval : split(intervals, ','))
        frame.intervals.push_back(static_cast<uint32_t>(parseNumber(interval, 0xFFFFFFFF, where)));
    }
    frames.push_back(std::move(frame));
  }
  return frames;
}

// Reads one register, for example "control.1.3" with "info=3 len=8 cur=0000000000000000". Fields
// that are not named keep their ControlSpec defaults, and if a name is repeated the last value
// counts. The first key part is not checked here because parseGroup passes only keys that begin
// with "control.".
ControlSpec parseControl(std::string_view key, std::string_view value, const std::string& where) {
  // key: control.UNIT.SELECTOR
  const std::vector<std::string_view> parts = split(key, '.');
  if (parts.size() != 3) throw ParseError(fmt::format("{}: expected control.UNIT.SELECTOR", where));
  ControlSpec control;
  control.unit = static_cast<uint8_t>(parseNumber(parts[1], 0xFF, where));
  control.selector = static_cast<uint8_t>(parseNumber(parts[2], 0xFF, where));
  // Fields are separated by spaces, so a value cannot contain one and hex bytes have to be written
  // without gaps.
  for (std::string_view field : split(value, ' ')) {
    const size_t eq = field.find('=');
    if (eq == std::string_view::npos) throw ParseError(fmt::format("{}: '{}' is not NAME=VALUE", where, field));
    const std::string_view name = field.substr(0, eq);
    const std::string_view v = field.substr(eq + 1);
    if (name == "info") control.info = static_cast<uint8_t>(parseNumber(v, 0xFF, where));
    else if (name == "len") control.length = static_cast<uint16_t>(parseNumber(v, 0xFFFF, where));
    else if (name == "cur") control.cur = parseHex(v, where);
    else if (name == "min") control.min = parseHex(v, where);
    else if (name == "max") control.max = parseHex(v, where);
    else if (name == "def") control.def = parseHex(v, where);
    else if (name == "res") control.res = parseHex(v, where);
    else if (name == "announced")
      control.announced = parseBool(v, where);
    else throw ParseError(fmt::format("{}: unknown field '{}'", where, name));
  }
  return control;
}

// These words have to be the ones parseGroup compares against, or a written configuration could
// not be read back. The final return covers a value outside the enumerators.
std::string_view formatName(VideoFormat format) {
  switch (format) {
    case VideoFormat::Mjpeg: return "mjpeg";
    case VideoFormat::Yuyv: return "yuyv";
    case VideoFormat::H264: return "h264";
    case VideoFormat::Hevc: return "hevc";
  }
  return "mjpeg";
}

// Writes the syntax that parseFrames reads. If a frame has a range, that is written and the single
// intervals are left out, as the text form holds one or the other.
std::string encodeFrames(const std::vector<FrameSpec>& frames) {
  std::string out;
  for (size_t i = 0; i < frames.size(); ++i) {
    const FrameSpec& frame = frames[i];
    out += fmt::format("{}{}x{}:", i ? "; " : "", frame.width, frame.height);
    if (frame.range)
      out += fmt::format("{}-{}/{}", frame.range->min, frame.range->max, frame.range->step);
    else
      out += fmt::format("{}", fmt::join(frame.intervals, ","));
    // A zero default is written only when it was asked for explicitly; otherwise reading the text
    // back would turn "not given" into @0.
    if (frame.defaultInterval != 0 || frame.zeroDefaultInterval)
      out += fmt::format("@{}", frame.defaultInterval);
  }
  return out;
}

// Gives access to one group and builds the "[group] key" prefix for error messages. It does not
// own the key file, which must outlive it.
class GroupReader {
 public:
  GroupReader(GKeyFile* file, std::string group) : file_(file), group_(std::move(group)) {}

  // Returns nothing for an absent key and an empty string for a key without a value; callers rely
  // on this to tell "keep the default" from "set to empty".
  std::optional<std::string> raw(const std::string& key) const {
    if (!g_key_file_has_key(file_, group_.c_str(), key.c_str(), nullptr)) return std::nullopt;
    // g_key_file_get_value returns the text as written, without interpreting backslashes, which
    // leaves that to unescapeConfigString. The returned copy belongs to the caller, hence the
    // GCharPtr.
    GCharPtr value(g_key_file_get_value(file_, group_.c_str(), key.c_str(), nullptr));
    return value ? std::optional<std::string>(value.get()) : std::nullopt;
  }
  std::string where(const std::string& key) const { return fmt::format("[{}] {}", group_, key); }

  // Leaves out untouched if the key is absent. The max passed in has to fit T, because the cast
  // does not check.
  template <typename T>
  void number(const std::string& key, T& out, uint64_t max) const {
    if (auto v = raw(key)) out = static_cast<T>(parseNumber(*v, max, where(key)));
  }
  // The value is not trimmed, since spaces can be part of the text. Errors from
  // unescapeConfigString do not know the key, so they are thrown again with its name in front.
  void string(const std::string& key, std::optional<std::string>& out) const {
    if (auto v = raw(key)) {
      try {
        out = unescapeConfigString(*v);
      } catch (const std::exception& e) {
        throw ParseError(fmt::format("{}: {}", where(key), e.what()));
      }
    }
  }

 private:
  GKeyFile* file_;
  std::string group_;
};

// Overlays the keys of one group on the default CameraSpec. Two steps depend on order:
// absent-strings is applied after the strings it removes, and default-controls before the control
// lines that add to the list. Keys that are not looked up here are ignored without an error.
CameraSpec parseGroup(GKeyFile* file, const std::string& group) {
  const GroupReader r(file, group);
  CameraSpec spec;
  r.number("vendor-id", spec.vendorId, 0xFFFF);
  r.number("product-id", spec.productId, 0xFFFF);
  r.number("bcd-usb", spec.bcdUsb, 0xFFFF);
  r.number("bcd-device", spec.bcdDevice, 0xFFFF);
  r.number("bcd-uvc", spec.bcdUvc, 0xFFFF);
  r.string("manufacturer", spec.manufacturer);
  r.string("product", spec.product);
  r.string("serial", spec.serial);
  // A missing string key keeps the default text, so removing a string needs this separate list. It
  // runs after the three string keys and wins over them: a serial that is both set and listed here
  // ends up absent.
  if (auto absent = r.raw("absent-strings")) {
    for (std::string_view item : split(*absent, ';')) {
      if (item == "manufacturer") spec.manufacturer.reset();
      else if (item == "product") spec.product.reset();
      else if (item == "serial") spec.serial.reset();
      else throw ParseError(fmt::format("{}: unknown string '{}'", r.where("absent-strings"), item));
    }
  }

  // Replaces the whole list by format1, format2 and so on, up to the first missing number. The
  // numbering must have no gap: with format1 and format3 but no format2, reading ends after
  // format1. The prefix selects the keys of the second interface.
  const auto formats = [&](const std::string& prefix, std::vector<FormatSpec>& out) {
    out.clear();
    for (int index = 1; auto kind = r.raw(fmt::format("{}format{}", prefix, index)); ++index) {
      const std::string key = fmt::format("{}format{}", prefix, index);
      FormatSpec format;
      const std::string_view name = trim(*kind);
      if (name == "mjpeg")
        format.format = VideoFormat::Mjpeg;
      else if (name == "yuyv")
        format.format = VideoFormat::Yuyv;
      else if (name == "h264")
        format.format = VideoFormat::H264;
      else if (name == "hevc")
        format.format = VideoFormat::Hevc;
      else
        throw ParseError(fmt::format("{}: unknown format '{}'", r.where(key), name));
      if (auto frames = r.raw(key + "-frames"))
        format.frames = parseFrames(*frames, r.where(key + "-frames"));
      if (auto stills = r.raw(key + "-stills")) {
        for (std::string_view item : split(*stills, ';'))
          format.stillSizes.push_back(parseSize(item, r.where(key + "-stills")));
      }
      if (auto guid = r.raw(key + "-guid")) {
        const std::vector<uint8_t> bytes = parseHex(*guid, r.where(key + "-guid"));
        // Has to come before the copy below, which writes as many bytes as were parsed into
        // storage of fixed size.
        if (bytes.size() != 16)
          throw ParseError(fmt::format("{}: a GUID is 32 hex digits", r.where(key + "-guid")));
        // The optional has to hold a value before bytes can be copied into it.
        format.guid.emplace();
        std::copy(bytes.begin(), bytes.end(), format.guid->begin());
      }
      out.push_back(std::move(format));
    }
  };
  // The lambda clears its list first, so it is called only if the group names a first format;
  // otherwise the default formats stay.
  if (r.raw("format1")) formats("", spec.formats);
  if (r.raw("interface2-format1")) formats("interface2-", spec.secondInterfaceFormats);
  r.number("forced-format", spec.forcedFormat, 0xFF);

  if (auto endpoint = r.raw("endpoint")) {
    const std::string_view v = trim(*endpoint);
    if (v == "bulk") spec.endpoint = EndpointType::Bulk;
    else if (v == "isochronous") spec.endpoint = EndpointType::Isochronous;
    else throw ParseError(fmt::format("{}: '{}' is not bulk or isochronous", r.where("endpoint"), v));
  }
  r.number("max-payload", spec.maxPayload, 0xFFFFFFFF);
  r.number("bulk-max-packet", spec.bulkMaxPacket, 0xFFFF);
  if (auto where = r.raw("streaming-descriptors")) {
    const std::string_view v = trim(*where);
    if (v == "interface")
      spec.descriptorsAfterEndpoint = false;
    else if (v == "endpoint")
      spec.descriptorsAfterEndpoint = true;
    else
      throw ParseError(fmt::format("{}: '{}' is not interface or endpoint",
                                   r.where("streaming-descriptors"), v));
  }
  if (auto sizes = r.raw("iso-packet-sizes")) {
    // Given sizes replace the default ones rather than being added to them.
    spec.isoPacketSizes.clear();
    for (std::string_view item : split(*sizes, ';'))
      spec.isoPacketSizes.push_back(static_cast<uint16_t>(parseNumber(item, 0xFFFF, r.where("iso-packet-sizes"))));
  }
  if (auto pacing = r.raw("pacing")) {
    const std::string_view v = trim(*pacing);
    if (v == "interval") spec.pacing = Pacing::FrameInterval;
    else if (v == "fast") spec.pacing = Pacing::AsFastAsPossible;
    else throw ParseError(fmt::format("{}: '{}' is not interval or fast", r.where("pacing"), v));
  }
  if (auto source = r.raw("source")) {
    const std::string_view v = trim(*source);
    if (v == "generated") spec.source.kind = FrameSourceKind::Generated;
    else if (v == "directory") spec.source.kind = FrameSourceKind::Directory;
    else throw ParseError(fmt::format("{}: '{}' is not generated or directory", r.where("source"), v));
  }
  // The string reader works on optionals while the source paths are plain strings; going through
  // these two keeps the default paths when the keys are absent.
  std::optional<std::string> directory, stillDirectory;
  r.string("frame-directory", directory);
  r.string("still-directory", stillDirectory);
  if (directory) spec.source.directory = *directory;
  if (stillDirectory) spec.source.stillDirectory = *stillDirectory;
  r.number("jpeg-quality", spec.source.jpegQuality, 100);
  r.number("clock-frequency", spec.clockFrequency, 0xFFFFFFFF);
  if (auto v = r.raw("status-endpoint")) spec.statusEndpoint = parseBool(*v, r.where("status-endpoint"));
  if (auto list = r.raw("kernel-driver-interfaces")) {
    for (std::string_view item : split(*list, ';'))
      spec.kernelDriverInterfaces.push_back(
          static_cast<uint8_t>(parseNumber(item, 0xFF, r.where("kernel-driver-interfaces"))));
  }
  if (auto v = r.raw("kernel-driver-bound"))
    spec.kernelDriverBound = parseBool(*v, r.where("kernel-driver-bound"));
  // Has to run before the control keys are read below, or it would also remove the registers
  // defined in this group. With "true" or no key the default registers stay.
  if (auto v = r.raw("default-controls"); v && !parseBool(*v, r.where("default-controls"))) spec.controls.clear();

  gsize count = 0;
  gchar** keys = g_key_file_get_keys(file, group.c_str(), &count, nullptr);
  // g_key_file_get_keys returns null on failure, so the pointer is tested along with the count.
  for (gsize i = 0; keys && i < count; ++i) {
    const std::string_view key = keys[i];
    if (key.substr(0, 8) != "control.") continue;
    // The key was just listed from this same group, so raw finds it and can be dereferenced.
    ControlSpec control = parseControl(key, *r.raw(std::string(key)), r.where(std::string(key)));
    bool replaced = false;
    // A register with the same unit and selector is replaced where it stands, which keeps the
    // order of the list. The replacement is complete: a field missing from the line takes its
    // ControlSpec default, not the value of the old register.
    for (ControlSpec& existing : spec.controls) {
      if (existing.unit == control.unit && existing.selector == control.selector) {
        // Copied, not moved, because the loop goes on comparing against control.
        existing = control;
        replaced = true;
      }
    }
    if (!replaced) spec.controls.push_back(std::move(control));
  }
  g_strfreev(keys);
  return spec;
}

}  // namespace

// Produces printable ASCII on one line whatever the bytes are, so a value cannot break the line
// structure of the file. A space followed by "A" and a newline becomes \sA\x0a.
// unescapeConfigString restores the same bytes.
std::string escapeConfigString(std::string_view bytes) {
  std::string out;
  for (size_t i = 0; i < bytes.size(); ++i) {
    // The cast keeps bytes from 0x80 up positive where char is signed, so the comparisons and the
    // two-digit output below work on 0 to 255.
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (c == '\\') out += "\\\\";
    else if (c == ' ' && (i == 0 || i + 1 == bytes.size())) out += "\\s";
    else if (c < 0x20 || c >= 0x7F) out += fmt::format("\\x{:02x}", c);
    else out += static_cast<char>(c);
  }
  return out;
}

// Undoes escapeConfigString and also takes \n, \t, \r and an escaped quote, which are handy in
// files written by hand but are not produced by the encoder. An unknown escape is an error rather
// than being copied through.
std::string unescapeConfigString(std::string_view raw) {
  std::string out;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '\\') {
      out += raw[i];
      continue;
    }
    // Steps onto the character after the backslash; the check comes first because the switch reads
    // raw[i].
    if (++i == raw.size()) throw std::runtime_error("string ends with a lone backslash");
    switch (raw[i]) {
      case '\\': out += '\\'; break;
      case 's': out += ' '; break;
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case '"': out += '"'; break;
      case 'x': {
        // Here i is at the x, so the digits are at i + 1 and i + 2 and both must lie inside the
        // text. In "\x4" i is 1 and the size 3, which is refused.
        if (i + 2 >= raw.size()) throw std::runtime_error("\\x needs two hex digits");
        unsigned value = 0;
        const auto [end, ec] = std::from_chars(raw.data() + i + 1, raw.data() + i + 3, value, 16);
        // from_chars also succeeds after one digit, as in "\x4g", so the end position is checked
        // too.
        if (ec != std::errc() || end != raw.data() + i + 3) throw std::runtime_error("\\x needs two hex digits");
        out += static_cast<char>(value);
        // Moves to the second digit; the loop's own increment then goes past it.
        i += 2;
        break;
      }
      default: throw std::runtime_error(fmt::format("unknown escape \\{}", raw[i]));
    }
  }
  return out;
}

// Writes most settings even when they equal the defaults, so the text does not depend on them when
// parseCameraConfig reads it. The name is put into the group header without escaping; an empty one
// gives plain [camera].
std::string encodeCameraSpec(const CameraSpec& spec, std::string_view name) {
  std::ostringstream out;
  out << '[' << kGroupPrefix;
  if (!name.empty()) out << ' ' << name;
  out << "]\n";
  out << fmt::format("vendor-id = 0x{:04x}\nproduct-id = 0x{:04x}\n", spec.vendorId, spec.productId);
  out << fmt::format("bcd-usb = 0x{:04x}\nbcd-device = 0x{:04x}\nbcd-uvc = 0x{:04x}\n", spec.bcdUsb, spec.bcdDevice,
                     spec.bcdUvc);
  const std::pair<const char*, const std::optional<std::string>*> strings[] = {
      {"manufacturer", &spec.manufacturer}, {"product", &spec.product}, {"serial", &spec.serial}};
  // Unset strings are collected and listed as absent-strings, since merely leaving out their keys
  // would bring back the default texts on reading.
  std::vector<std::string> absent;
  for (const auto& [key, value] : strings) {
    if (*value) out << key << " = " << escapeConfigString(**value) << '\n';
    else absent.push_back(key);
  }
  if (!absent.empty()) out << "absent-strings = " << fmt::format("{}", fmt::join(absent, "; ")) << '\n';
  // Numbers the formats from 1 without gaps, as parseGroup expects. The stills line is written
  // even for an empty list, which reads back as no sizes.
  const auto formats = [&](const std::string& prefix, const std::vector<FormatSpec>& list) {
    for (size_t f = 0; f < list.size(); ++f) {
      const FormatSpec& format = list[f];
      out << fmt::format("{}format{} = {}\n{}format{}-frames = {}", prefix, f + 1,
                         formatName(format.format), prefix, f + 1, encodeFrames(format.frames));
      out << fmt::format("\n{}format{}-stills = ", prefix, f + 1);
      for (size_t i = 0; i < format.stillSizes.size(); ++i)
        out << (i ? "; " : "")
            << fmt::format("{}x{}", format.stillSizes[i].width, format.stillSizes[i].height);
      out << '\n';
      if (format.guid)
        out << fmt::format("{}format{}-guid = {}\n", prefix, f + 1,
                           hex(std::vector<uint8_t>(format.guid->begin(), format.guid->end())));
    }
  };
  formats("", spec.formats);
  formats("interface2-", spec.secondInterfaceFormats);
  // Widened to unsigned because a stream prints an 8-bit integer as a character, not as a number.
  out << "forced-format = " << unsigned{spec.forcedFormat} << '\n';
  out << "endpoint = " << (spec.endpoint == EndpointType::Bulk ? "bulk" : "isochronous") << '\n';
  out << "max-payload = " << spec.maxPayload << '\n';
  out << "bulk-max-packet = " << spec.bulkMaxPacket << '\n';
  out << "streaming-descriptors = " << (spec.descriptorsAfterEndpoint ? "endpoint" : "interface")
      << '\n';
  out << "iso-packet-sizes = " << fmt::format("{}", fmt::join(spec.isoPacketSizes, "; ")) << '\n';
  out << "pacing = " << (spec.pacing == Pacing::FrameInterval ? "interval" : "fast") << '\n';
  out << "source = " << (spec.source.kind == FrameSourceKind::Generated ? "generated" : "directory") << '\n';
  // Empty paths are left out, and the group then keeps whatever path the default spec has when it
  // is read.
  if (!spec.source.directory.empty()) out << "frame-directory = " << escapeConfigString(spec.source.directory) << '\n';
  if (!spec.source.stillDirectory.empty())
    out << "still-directory = " << escapeConfigString(spec.source.stillDirectory) << '\n';
  out << "jpeg-quality = " << spec.source.jpegQuality << '\n';
  out << "clock-frequency = " << spec.clockFrequency << '\n';
  out << "status-endpoint = " << (spec.statusEndpoint ? "true" : "false") << '\n';
  if (!spec.kernelDriverInterfaces.empty()) {
    std::vector<unsigned> numbers(spec.kernelDriverInterfaces.begin(),
                                  spec.kernelDriverInterfaces.end());
    out << "kernel-driver-interfaces = " << fmt::format("{}", fmt::join(numbers, "; ")) << '\n';
  }
  out << "kernel-driver-bound = " << (spec.kernelDriverBound ? "true" : "false") << '\n';
  // The complete register list follows, so the defaults have to be switched off; otherwise a
  // register removed from the spec would return on reading.
  out << "default-controls = false\n";
  for (const ControlSpec& c : spec.controls) {
    out << fmt::format("control.{}.{} = info={} len={}", c.unit, c.selector, c.info, c.length);
    // Empty values are skipped, so the reader leaves those fields at their ControlSpec defaults.
    const std::pair<const char*, const std::vector<uint8_t>*> values[] = {
        {"cur", &c.cur}, {"min", &c.min}, {"max", &c.max}, {"def", &c.def}, {"res", &c.res}};
    for (const auto& [key, value] : values)
      if (!value->empty()) out << ' ' << key << '=' << hex(*value);
    // Only false is written; for true the reader relies on the default of ControlSpec.
    if (!c.announced) out << " announced=false";
    out << '\n';
  }
  return out.str();
}

// Returns the cameras in the order of their groups, or throws at the first error without returning
// a partial list. GLib merges groups of the same name while loading, so two [camera left] sections
// become one camera, and for a repeated key the last value counts.
std::vector<NamedCameraSpec> parseCameraConfig(std::string_view text) {
  KeyFilePtr file(g_key_file_new());
  GError* error = nullptr;
  if (!g_key_file_load_from_data(file.get(), text.data(), text.size(), G_KEY_FILE_NONE, &error)) {
    // The message belongs to the GError and has to be copied before that is freed.
    std::string message = error->message;
    g_error_free(error);
    throw std::runtime_error("configuration: " + message);
  }
  std::vector<NamedCameraSpec> cameras;
  gsize count = 0;
  gchar** groups = g_key_file_get_groups(file.get(), &count);
  try {
    for (gsize i = 0; i < count; ++i) {
      const std::string group = groups[i];
      std::string name;
      // A bare [camera] is accepted and keeps the empty name.
      if (group == kGroupPrefix) {
      } else if (group.size() > kGroupPrefix.size() + 1 && group.compare(0, kGroupPrefix.size(), kGroupPrefix) == 0 &&
                 group[kGroupPrefix.size()] == ' ') {
        // The condition requires a space and at least one more character after the prefix: "camera
        // left" gives "left", while "camerax" and "camera " are refused as unknown groups.
        name = group.substr(kGroupPrefix.size() + 1);
      } else {
        throw ParseError(fmt::format("[{}]: unknown group (expected [camera] or [camera NAME])", group));
      }
      NamedCameraSpec camera{name, parseGroup(file.get(), group)};
      // std::invalid_argument is not a std::runtime_error, so it is converted here; callers then
      // need to catch one type only, and the message gains the group name.
      try {
        validate(camera.spec);
      } catch (const std::invalid_argument& e) {
        throw ParseError(fmt::format("[{}]: {}", group, e.what()));
      }
      cameras.push_back(std::move(camera));
    }
  } catch (...) {
    // The group names are a plain C array without a smart pointer, so they are freed on this path
    // as well before the same exception continues.
    g_strfreev(groups);
    throw;
  }
  g_strfreev(groups);
  return cameras;
}

// Reads the file in binary mode so that its bytes reach the parser unchanged. A file that cannot
// be opened throws std::runtime_error with the path; errors in the content come from
// parseCameraConfig and do not mention the path.
std::vector<NamedCameraSpec> loadCameraConfig(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error(fmt::format("cannot read configuration file {}", path));
  std::ostringstream text;
  text << in.rdbuf();
  return parseCameraConfig(text.str());
}

}  // namespace ovtest
