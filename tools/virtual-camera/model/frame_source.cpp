/*
 * Produces the frames the camera sends, either by generating a test pattern with a counter or by
 * handing out JPEG files. CameraFrameSource::next() picks the source for each request: MJPEG
 * requests use the matching directory if one is loaded, and the rest go to GeneratedFrames.
 * Directories are read into memory at construction and their files are shared by pointer, while
 * generated frames are built for each request on top of data cached per size.
 */
#include "model/frame_source.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include <fmt/format.h>

#include "model/test_pattern.h"

namespace ovtest::vcam {

namespace fs = std::filesystem;

namespace {

// Judges by extension alone, ignoring case; the contents are not checked.
bool isJpegName(const fs::path& path) {
  std::string ext = path.extension().string();
  // The unsigned char parameter matters because tolower() is undefined for negative values.
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return ext == ".jpg" || ext == ".jpeg";
}

// BT.601 limited range.
uint8_t lumaOf(const uint8_t* p) { return static_cast<uint8_t>(16 + ((66 * p[0] + 129 * p[1] + 25 * p[2] + 128) >> 8)); }
// The chroma weights sum to zero, so any grey gives exactly 128. White has luma 235 and black 16.
uint8_t cbOf(const uint8_t* p) { return static_cast<uint8_t>(128 + ((-38 * p[0] - 74 * p[1] + 112 * p[2] + 128) >> 8)); }
uint8_t crOf(const uint8_t* p) { return static_cast<uint8_t>(128 + ((112 * p[0] - 94 * p[1] - 18 * p[2] + 128) >> 8)); }

}  // namespace

JpegDirectory::JpegDirectory(const std::string& path) {
  std::vector<fs::path> names;
  std::error_code ec;
  // A failure to open, to step or to query a file type ends the loop with `ec` set, and is thrown
  // once below.
  for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file(ec) && isJpegName(it->path())) names.push_back(it->path());
  }
  if (ec) throw std::runtime_error(fmt::format("cannot read frame directory {}: {}", path, ec.message()));
  // Directory iteration has no defined order; sorting makes a file's index repeatable.
  std::sort(names.begin(), names.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename().string() < b.filename().string(); });
  for (const fs::path& name : names) {
    std::ifstream in(name, std::ios::binary);
    auto bytes = std::make_shared<std::vector<uint8_t>>(std::istreambuf_iterator<char>(in),
                                                        std::istreambuf_iterator<char>());
    // A file that cannot be opened sets the fail bit without end-of-file, so it throws here rather
    // than becoming an empty frame.
    if (!in.good() && !in.eof()) throw std::runtime_error(fmt::format("cannot read {}", name.string()));
    largest_ = std::max(largest_, static_cast<uint32_t>(bytes->size()));
    files_.push_back(std::move(bytes));
  }
  if (files_.empty()) throw std::runtime_error(fmt::format("no .jpg file in frame directory {}", path));
}

std::vector<uint8_t> GeneratedFrames::mjpeg(uint16_t width, uint16_t height, uint64_t counter) {
  // A new map entry holds a null pointer, which marks a size seen for the first time.
  auto& composer = composers_[{width, height}];
  if (!composer) composer = std::make_unique<JpegStripComposer>(width, height, quality_);
  return composer->compose(counter);
}

// Converts the pattern once per size, then draws the counter on a copy. Width must be even,
// because pixels are converted in pairs that share their chroma.
std::vector<uint8_t> GeneratedFrames::yuyv(uint16_t width, uint16_t height, uint64_t counter) {
  std::vector<uint8_t>& base = yuyvBase_[{width, height}];
  const CounterBox box = counterBox(width, height);
  if (base.empty()) {
    const std::vector<uint8_t> rgb = patternRows(width, height, 0, height);
    base.resize(size_t{width} * height * 2);
    for (size_t i = 0, o = 0; i < size_t{width} * height; i += 2, o += 4) {
      const uint8_t* a = &rgb[i * 3];
      const uint8_t* b = &rgb[(i + 1) * 3];
      base[o] = lumaOf(a);
      base[o + 1] = static_cast<uint8_t>((cbOf(a) + cbOf(b)) / 2);
      base[o + 2] = lumaOf(b);
      base[o + 3] = static_cast<uint8_t>((crOf(a) + crOf(b)) / 2);
    }
  }
  // Drawing into the cached base instead would leave old counters behind in later frames.
  std::vector<uint8_t> frame = base;
  // Holds just the rows of the counter box, so row 0 here is row box.y of the frame.
  std::vector<uint8_t> rgb(size_t{width} * box.height * 3, 0);
  drawCounterRgb(rgb, width, height, box.y, box.height, counter);
  for (uint32_t y = 0; y < box.height; ++y) {
    // Starts on an even pixel: a box at x = 101 begins at 100. Otherwise the first pair would keep
    // one chroma byte of the pattern and tint the edge.
    for (uint32_t x = box.x & ~1u; x < box.x + box.width; ++x) {
      uint8_t* out = &frame[(size_t{box.y + y} * width + x) * 2];
      out[0] = rgb[(size_t{y} * width + x) * 3] ? 235 : 16;
      out[1] = 128;
    }
  }
  return frame;
}

CameraFrameSource::CameraFrameSource(const FrameSourceSpec& spec) : generated_(spec.jpegQuality) {
  if (spec.kind == FrameSourceKind::Directory) video_ = std::make_unique<JpegDirectory>(spec.directory);
  if (!spec.stillDirectory.empty()) stills_ = std::make_unique<JpegDirectory>(spec.stillDirectory);
}

SourceFrame CameraFrameSource::next(const FrameRequest& request) {
  if (request.format == VideoFormat::Mjpeg) {
    // A still request without a still directory gets a generated frame, even if video comes from
    // files.
    JpegDirectory* directory = request.still ? stills_.get() : video_.get();
    if (directory) {
      size_t& cursor = request.still ? stillCursor_ : videoCursor_;
      // Wraps around: three files give indices 0, 1, 2, 0. Video and stills advance separate
      // cursors.
      const auto index = static_cast<int32_t>(cursor % directory->size());
      ++cursor;
      return {directory->file(static_cast<size_t>(index)), index};
    }
    return {std::make_shared<const std::vector<uint8_t>>(generated_.mjpeg(request.width, request.height, request.counter)),
            -1};
  }
  return {std::make_shared<const std::vector<uint8_t>>(generated_.yuyv(request.width, request.height, request.counter)),
          -1};
}

uint32_t CameraFrameSource::largestFile() const {
  return std::max(video_ ? video_->largest() : 0u, stills_ ? stills_->largest() : 0u);
}

// With a video directory the largest file is the estimate. Generated 640x480 MJPEG counts as 76800
// bytes, which leaves room above the typical size.
uint32_t CameraFrameSource::estimatedFrameBytes(VideoFormat format, uint16_t width, uint16_t height) const {
  const uint32_t pixels = uint32_t{width} * height;
  if (format == VideoFormat::Yuyv) return pixels * 2;
  if (video_) return video_->largest();
  return pixels / 4;  // generated 4:2:2 frames at quality 85 come to about 0.15 byte per pixel
}

}  // namespace ovtest::vcam
