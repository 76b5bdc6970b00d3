// Where the camera's frames come from: generated test frames of any size
// (MJPEG with a visible counter, or YUYV), or JPEG files from a directory.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/camera_spec.h"
#include "model/jpeg_strips.h"

namespace ovtest::vcam {

using FrameBytes = std::shared_ptr<const std::vector<uint8_t>>;

struct SourceFrame {
  FrameBytes bytes;
  int32_t sourceIndex = -1;  // file index for directory frames
};

// JPEG files of a directory in byte-wise name order, read once.
class JpegDirectory {
 public:
  explicit JpegDirectory(const std::string& path);  // throws if unreadable or empty
  size_t size() const { return files_.size(); }
  const FrameBytes& file(size_t index) const { return files_[index]; }
  uint32_t largest() const { return largest_; }

 private:
  std::vector<FrameBytes> files_;
  uint32_t largest_ = 0;
};

// Test frames; composers are made on first use of a size and kept.
class GeneratedFrames {
 public:
  explicit GeneratedFrames(int jpegQuality) : quality_(jpegQuality) {}
  std::vector<uint8_t> mjpeg(uint16_t width, uint16_t height, uint64_t counter);
  std::vector<uint8_t> yuyv(uint16_t width, uint16_t height, uint64_t counter);

 private:
  int quality_;
  std::map<std::pair<uint16_t, uint16_t>, std::unique_ptr<JpegStripComposer>> composers_;
  std::map<std::pair<uint16_t, uint16_t>, std::vector<uint8_t>> yuyvBase_;
};

struct FrameRequest {
  VideoFormat format = VideoFormat::Mjpeg;
  uint16_t width = 0;
  uint16_t height = 0;
  bool still = false;
  uint64_t counter = 0;  // shown in generated frames
};

// The camera's frame source as configured by its spec. Directory frames are
// handed out in order from the start of every stream (resetCursor()).
class CameraFrameSource {
 public:
  explicit CameraFrameSource(const FrameSourceSpec& spec);

  SourceFrame next(const FrameRequest& request);
  void resetCursor() { videoCursor_ = stillCursor_ = 0; }
  // Largest directory file (0 without directories), to size frame buffers.
  uint32_t largestFile() const;
  // A guess of a frame's size, for the camera's bandwidth choice.
  uint32_t estimatedFrameBytes(VideoFormat format, uint16_t width, uint16_t height) const;

 private:
  GeneratedFrames generated_;
  std::unique_ptr<JpegDirectory> video_;
  std::unique_ptr<JpegDirectory> stills_;
  size_t videoCursor_ = 0;
  size_t stillCursor_ = 0;
};

}  // namespace ovtest::vcam
