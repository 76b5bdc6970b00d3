// Probe/commit negotiation of the streaming interface (and its still image
// probe/commit), like a camera that clamps every proposal to what it offers.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "common/camera_spec.h"

namespace ovtest::vcam {

// What a commit fixes for the stream that follows.
struct StreamParams {
  uint8_t formatIndex = 1;
  uint8_t frameIndex = 1;
  VideoFormat format = VideoFormat::Mjpeg;
  uint16_t width = 0;
  uint16_t height = 0;
  uint32_t frameInterval = 0;
  uint32_t maxVideoFrameSize = 0;
  uint32_t maxPayload = 0;
  uint32_t clockFrequency = 0;
  uint16_t bulkPacket = 512;  // wMaxPacketSize of the bulk endpoint
  bool operator==(const StreamParams&) const = default;
};

// dwMaxPayloadTransferSize the camera chooses for a format, frame and interval.
using PayloadSizer = std::function<uint32_t(const FormatSpec&, const FrameSpec&, uint32_t interval)>;

// The fields of a probe/commit block (26 bytes, 34 from UVC 1.1 on, 48 from
// UVC 1.5 on).
struct ProbeBlock {
  uint16_t hint = 0;
  uint8_t formatIndex = 0;
  uint8_t frameIndex = 0;
  uint32_t frameInterval = 0;
  uint16_t keyFrameRate = 0;
  uint16_t pFrameRate = 0;
  uint16_t compQuality = 0;
  uint16_t compWindowSize = 0;
  uint16_t delay = 0;
  uint32_t maxVideoFrameSize = 0;
  uint32_t maxPayloadTransferSize = 0;
  uint32_t clockFrequency = 0;
  uint8_t framingInfo = 0;
  uint8_t preferredVersion = 0;
  uint8_t minVersion = 0;
  uint8_t maxVersion = 0;
  // UVC 1.5: bUsage, bBitDepthLuma, bmSettings, bMaxNumberOfRefFramesPlus1,
  // bmRateControlModes and bmLayoutPerStream, kept as sent.
  std::array<uint8_t, 14> encoderSettings{};

  static ProbeBlock parse(std::span<const uint8_t> raw);  // missing bytes read as 0
  std::vector<uint8_t> serialize(size_t length) const;
  bool operator==(const ProbeBlock&) const = default;
};

class StreamControl {
 public:
  StreamControl(const CameraSpec& spec, uint32_t mjpegBufferMin, PayloadSizer sizer);

  size_t probeLength() const { return probeLength_; }

  // Selector kVsProbe / kVsCommit / kVsStillProbe / kVsStillCommit.
  // GET answers (at most `length` bytes) or nullopt for a stall.
  std::optional<std::vector<uint8_t>> get(uint8_t selector, uint8_t request, uint16_t length) const;
  // SET_CUR of probe or still probe/commit; false = stall.
  bool set(uint8_t selector, std::span<const uint8_t> data);
  // SET_CUR of commit: the negotiated parameters, or nullopt for a stall
  // (wrong length). Does not start anything by itself.
  std::optional<StreamParams> commit(std::span<const uint8_t> data);

  // The block the camera makes of a host proposal.
  ProbeBlock negotiate(const ProbeBlock& proposal) const;
  StreamParams paramsOf(const ProbeBlock& block) const;

  // Still size of a format chosen by the last still commit (default: first).
  std::optional<ImageSize> stillSize(uint8_t formatIndex) const;

 private:
  std::vector<uint8_t> stillBlock(uint8_t formatIndex, uint8_t frameIndex) const;

  const CameraSpec& spec_;
  uint32_t mjpegBufferMin_;
  PayloadSizer sizer_;
  size_t probeLength_;
  ProbeBlock probe_;
  ProbeBlock commit_;
  std::vector<uint8_t> stillProbe_;   // format, still index
  std::vector<uint8_t> stillCommit_;  // format, still index
};

}  // namespace ovtest::vcam
