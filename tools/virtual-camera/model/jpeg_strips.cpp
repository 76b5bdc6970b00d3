/*
 * Assembles JPEG frames from pieces, so that a new counter value costs only the encoding of the
 * rows it touches. The constructor encodes the full pattern once, keeps its header with a restart
 * interval added, and stores the entropy data of the strips below the counter. compose() draws the
 * digits into a copy of the upper rows, encodes those strips and joins the pieces with restart
 * markers. If a strip's tables differ from the header's, compose() encodes the whole picture
 * instead.
 */
#include "model/jpeg_strips.h"

#include <algorithm>
#include <stdexcept>

#include <fmt/format.h>

#include "model/test_pattern.h"

namespace ovtest::vcam {

namespace {

constexpr uint8_t kMarkerSos = 0xDA;
constexpr uint8_t kMarkerDqt = 0xDB;
constexpr uint8_t kMarkerDht = 0xC4;

struct Segments {
  size_t sosMarker = 0;    // offset of FF DA
  size_t entropyBegin = 0;  // first byte after the SOS header
  std::vector<uint8_t> tables;  // DQT and DHT segments in order
};

// Walks the header segments from offset 2, just past SOI, to the first SOS. A segment's length
// counts its own two bytes but not the marker, so the next segment starts at i + 2 + length.
Segments parse(const std::vector<uint8_t>& jpeg) {
  Segments s;
  size_t i = 2;
  while (i + 4 <= jpeg.size()) {
    if (jpeg[i] != 0xFF) throw std::runtime_error("unexpected byte in JPEG header");
    const uint8_t marker = jpeg[i + 1];
    const size_t length = size_t{jpeg[i + 2]} << 8 | jpeg[i + 3];
    if (marker == kMarkerSos) {
      s.sosMarker = i;
      s.entropyBegin = i + 2 + length;
      return s;
    }
    if (marker == kMarkerDqt || marker == kMarkerDht)
      s.tables.insert(s.tables.end(), jpeg.begin() + static_cast<long>(i), jpeg.begin() + static_cast<long>(i + 2 + length));
    i += 2 + length;
  }
  throw std::runtime_error("JPEG without a scan");
}

}  // namespace

JpegStripComposer::JpegStripComposer(uint16_t width, uint16_t height, int quality)
    : width_(width), height_(height), quality_(quality), encoder_(tjInitCompress()) {
  if (!encoder_) throw std::runtime_error("cannot create a JPEG encoder");
  const CounterBox box = counterBox(width, height);
  // Rounds the lower edge of the box up to whole strips. A box of 45 rows from row 10 ends at row
  // 55, and (55 + 7) / 8 gives 7 strips, or 56 rows.
  counterStrips_ = std::min<uint32_t>((box.y + box.height + stripRows_ - 1) / stripRows_,
                                      (height + stripRows_ - 1) / stripRows_);
  const std::vector<uint8_t> full = patternRows(width, height, 0, height);
  const std::vector<uint8_t> whole = encode(full.data(), height);
  const Segments wholeSegments = parse(whole);

  // Header: everything before SOS, a restart interval of one MCU row, SOS.
  const unsigned mcusPerRow = (width + 15u) / 16u;
  header_.assign(whole.begin(), whole.begin() + static_cast<long>(wholeSegments.sosMarker));
  // The interval counts MCUs, 16 pixels wide in 4:2:2: a width of 1280 gives 80, high byte first.
  // It must equal one strip, because compose() puts its restart markers between strips.
  const uint8_t dri[6] = {0xFF, 0xDD, 0x00, 0x04, static_cast<uint8_t>(mcusPerRow >> 8),
                          static_cast<uint8_t>(mcusPerRow & 0xFF)};
  header_.insert(header_.end(), dri, dri + 6);
  header_.insert(header_.end(), whole.begin() + static_cast<long>(wholeSegments.sosMarker),
                 whole.begin() + static_cast<long>(wholeSegments.entropyBegin));

  const uint32_t strips = (height + stripRows_ - 1) / stripRows_;
  for (uint32_t s = counterStrips_; s < strips && useStrips_; ++s) {
    const uint32_t first = s * stripRows_;
    const uint32_t rows = std::min<uint32_t>(stripRows_, height - first);
    const std::vector<uint8_t> strip = encode(&full[size_t{first} * width * 3], rows);
    // A decoder reads every strip with the header's tables, so one strip encoded with others rules
    // out the strip method.
    if (parse(strip).tables != wholeSegments.tables) useStrips_ = false;
    staticStrips_.push_back(stripData(&full[size_t{first} * width * 3], rows));
  }
  const uint32_t counterRows = std::min<uint32_t>(counterStrips_ * stripRows_, height);
  counterRgb_.assign(full.begin(), full.begin() + static_cast<long>(size_t{counterRows} * width * 3));
  if (!useStrips_) {
    staticStrips_.clear();
    counterRgb_ = full;
  }
}

std::vector<uint8_t> JpegStripComposer::encode(const uint8_t* rgb, uint32_t rows) const {
  // With a null buffer TurboJPEG allocates the output itself, hence the tjFree on both paths.
  unsigned char* out = nullptr;
  unsigned long size = 0;
  if (tjCompress2(encoder_.get(), rgb, width_, width_ * 3, static_cast<int>(rows), TJPF_RGB, &out, &size, TJSAMP_422,
                  quality_, TJFLAG_FASTDCT) != 0) {
    const std::string message = tjGetErrorStr2(encoder_.get());
    tjFree(out);
    throw std::runtime_error(fmt::format("JPEG encoding failed: {}", message));
  }
  std::vector<uint8_t> jpeg(out, out + size);
  tjFree(out);
  return jpeg;
}

// Encodes the rows as a JPEG of their own and drops its header and EOI. The rest can follow a
// restart marker because DC prediction starts afresh there, just as at the start of a scan.
std::vector<uint8_t> JpegStripComposer::stripData(const uint8_t* rgb, uint32_t rows) const {
  const std::vector<uint8_t> jpeg = encode(rgb, rows);
  const Segments segments = parse(jpeg);
  if (jpeg.size() < segments.entropyBegin + 2 || jpeg[jpeg.size() - 2] != 0xFF || jpeg.back() != 0xD9)
    throw std::runtime_error("JPEG strip without end of image");
  return std::vector<uint8_t>(jpeg.begin() + static_cast<long>(segments.entropyBegin), jpeg.end() - 2);
}

std::vector<uint8_t> JpegStripComposer::compose(uint64_t counter) {
  if (!useStrips_) {
    std::vector<uint8_t> rgb = counterRgb_;
    drawCounterRgb(rgb, width_, height_, 0, height_, counter);
    return encode(rgb.data(), height_);
  }
  const uint32_t counterRows = static_cast<uint32_t>(counterRgb_.size() / (size_t{width_} * 3));
  // The digits go into a copy, so that counterRgb_ stays plain pattern for the next frame.
  std::vector<uint8_t> rgb = counterRgb_;
  drawCounterRgb(rgb, width_, height_, 0, counterRows, counter);

  std::vector<uint8_t> jpeg;
  size_t total = header_.size() + 2;
  for (const auto& strip : staticStrips_) total += strip.size() + 2;
  jpeg.reserve(total + counterStrips_ * (size_t{width_} * 8));
  jpeg.insert(jpeg.end(), header_.begin(), header_.end());
  uint32_t index = 0;
  const uint32_t strips = counterStrips_ + static_cast<uint32_t>(staticStrips_.size());
  const auto appendStrip = [&](const std::vector<uint8_t>& data) {
    jpeg.insert(jpeg.end(), data.begin(), data.end());
    // The index is advanced first: strip 1 is followed by D0, strip 8 by D7, strip 9 by D0 again.
    // The last strip gets no restart marker, since EOI follows it.
    if (++index < strips) {
      jpeg.push_back(0xFF);
      jpeg.push_back(static_cast<uint8_t>(0xD0 + ((index - 1) & 7)));
    }
  };
  for (uint32_t s = 0; s < counterStrips_; ++s) {
    const uint32_t first = s * stripRows_;
    const uint32_t rows = std::min<uint32_t>(stripRows_, height_ - first);
    appendStrip(stripData(&rgb[size_t{first} * width_ * 3], rows));
  }
  for (const auto& strip : staticStrips_) appendStrip(strip);
  jpeg.push_back(0xFF);
  jpeg.push_back(0xD9);
  return jpeg;
}

}  // namespace ovtest::vcam
