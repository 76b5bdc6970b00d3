/*
 * Answers the control requests of a streaming interface from four stored blocks: probe, commit,
 * still probe and still commit. A host's block is parsed, turned by negotiate() into one the
 * camera offers, and only that result is stored, so get() and paramsOf() can use the stored
 * indices without checking them. Probe and commit are kept apart: set() changes the probe block,
 * while commit() negotiates its own data afresh and returns the stream parameters. Still blocks
 * are handled the same way through stillBlock(), and stillSize() reads the last still commit.
 */
#include "model/stream_control.h"

#include <algorithm>
#include <cstdlib>

#include "model/descriptors.h"
#include "model/usb.h"

namespace ovtest::vcam {

namespace {

// A field that doesn't fit completely into the data reads as 0, which lets parse() take the short
// blocks of older UVC versions.
uint16_t rd16(std::span<const uint8_t> b, size_t at) {
  return at + 2 <= b.size() ? static_cast<uint16_t>(b[at] | b[at + 1] << 8) : 0;
}
uint32_t rd32(std::span<const uint8_t> b, size_t at) {
  return at + 4 <= b.size() ? static_cast<uint32_t>(b[at] | b[at + 1] << 8 | b[at + 2] << 16 | uint32_t{b[at + 3]} << 24)
                            : 0;
}
void wr16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}
void wr32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

constexpr size_t kStillBlockLength = 11;

// The interval the camera makes of a proposal for `frame`: 0 asks for the
// default; otherwise the closest listed interval, or for a continuous range
// the proposal brought into the range and onto its nearest step.
uint32_t admissibleInterval(const FrameSpec& frame, uint32_t proposal) {
  if (proposal == 0) return defaultIntervalOf(frame);
  if (frame.range) {
    const IntervalRange& r = *frame.range;
    const uint32_t clamped = std::clamp(proposal, r.min, r.max);
    if (r.step == 0) return clamped;
    // Adding half a step before the division rounds to the nearest step counted from min. With min
    // 333333 and step 100000, a proposal of 500000 gives (166667 + 50000) / 100000 = 2 steps, so
    // 533333. The sum is 64 bits wide so that it can't wrap.
    uint64_t interval = r.min + (uint64_t{clamped - r.min} + r.step / 2) / r.step * r.step;
    // Rounding up can pass max when the range isn't a whole number of steps: with max 700000 in
    // the same example, a proposal of 700000 gives 733333 and goes back to 633333.
    if (interval > r.max) interval -= r.step;
    return static_cast<uint32_t>(interval);
  }
  uint32_t best = frame.intervals.front();
  uint64_t bestDistance = UINT64_MAX;
  for (uint32_t interval : frame.intervals) {
    const uint64_t distance = interval > proposal ? interval - proposal : proposal - interval;
    // The strict comparison keeps the earlier entry on a tie: for 500000, a list of 400000 and
    // 600000 gives 400000.
    if (distance < bestDistance) {
      bestDistance = distance;
      best = interval;
    }
  }
  return best;
}

uint32_t shortestInterval(const FrameSpec& frame) {
  return frame.range ? frame.range->min
                     : *std::min_element(frame.intervals.begin(), frame.intervals.end());
}

uint32_t longestInterval(const FrameSpec& frame) {
  return frame.range ? frame.range->max
                     : *std::max_element(frame.intervals.begin(), frame.intervals.end());
}

}  // namespace

ProbeBlock ProbeBlock::parse(std::span<const uint8_t> raw) {
  ProbeBlock p;
  p.hint = rd16(raw, 0);
  p.formatIndex = raw.size() > 2 ? raw[2] : 0;
  p.frameIndex = raw.size() > 3 ? raw[3] : 0;
  p.frameInterval = rd32(raw, 4);
  p.keyFrameRate = rd16(raw, 8);
  p.pFrameRate = rd16(raw, 10);
  p.compQuality = rd16(raw, 12);
  p.compWindowSize = rd16(raw, 14);
  p.delay = rd16(raw, 16);
  p.maxVideoFrameSize = rd32(raw, 18);
  p.maxPayloadTransferSize = rd32(raw, 22);
  p.clockFrequency = rd32(raw, 26);
  p.framingInfo = raw.size() > 30 ? raw[30] : 0;
  p.preferredVersion = raw.size() > 31 ? raw[31] : 0;
  p.minVersion = raw.size() > 32 ? raw[32] : 0;
  p.maxVersion = raw.size() > 33 ? raw[33] : 0;
  for (size_t i = 0; i < p.encoderSettings.size(); ++i)
    p.encoderSettings[i] = raw.size() > 34 + i ? raw[34 + i] : 0;
  return p;
}

std::vector<uint8_t> ProbeBlock::serialize(size_t length) const {
  std::vector<uint8_t> b(48, 0);
  wr16(b, 0, hint);
  b[2] = formatIndex;
  b[3] = frameIndex;
  wr32(b, 4, frameInterval);
  wr16(b, 8, keyFrameRate);
  wr16(b, 10, pFrameRate);
  wr16(b, 12, compQuality);
  wr16(b, 14, compWindowSize);
  wr16(b, 16, delay);
  wr32(b, 18, maxVideoFrameSize);
  wr32(b, 22, maxPayloadTransferSize);
  wr32(b, 26, clockFrequency);
  b[30] = framingInfo;
  b[31] = preferredVersion;
  b[32] = minVersion;
  b[33] = maxVersion;
  std::copy(encoderSettings.begin(), encoderSettings.end(), b.begin() + 34);
  // The full 48-byte layout is written first and then cut to the negotiated length, so the field
  // offsets are the same for each UVC version.
  b.resize(length);
  return b;
}

// Keeps a reference to the spec, which must therefore outlive this object. The probe length
// follows from bcdUvc: 0x0100 gives 26 bytes, 0x0110 gives 34 and 0x0150 gives 48.
StreamControl::StreamControl(const CameraSpec& spec, uint32_t mjpegBufferMin, PayloadSizer sizer)
    : spec_(spec),
      mjpegBufferMin_(mjpegBufferMin),
      sizer_(std::move(sizer)),
      probeLength_(spec.bcdUvc >= 0x0150   ? 48
                   : spec.bcdUvc >= 0x0110 ? 34
                                           : 26) {
  // An all-zero proposal yields the defaults, so commit and still blocks are valid before the host
  // has sent anything.
  probe_ = negotiate(ProbeBlock{});
  commit_ = probe_;
  stillProbe_ = stillBlock(1, 1);
  stillCommit_ = stillProbe_;
}

// Clamps the indices, which count from 1: a proposed 0 becomes 1, and a number too high becomes
// the last one. The order matters, since the frame index is limited by the format just chosen and
// the interval by the frame. The host's sizes are ignored and computed anew, and fields not set
// here, such as delay, return as 0.
ProbeBlock StreamControl::negotiate(const ProbeBlock& proposal) const {
  ProbeBlock out;
  out.hint = proposal.hint;
  const unsigned proposedFormat =
      spec_.forcedFormat != 0 ? spec_.forcedFormat : proposal.formatIndex;
  out.formatIndex = static_cast<uint8_t>(
      std::clamp<unsigned>(proposedFormat, 1, static_cast<unsigned>(spec_.formats.size())));
  const FormatSpec& format = spec_.formats[out.formatIndex - 1];
  out.frameIndex =
      static_cast<uint8_t>(std::clamp<unsigned>(proposal.frameIndex, 1, static_cast<unsigned>(format.frames.size())));
  const FrameSpec& frame = format.frames[out.frameIndex - 1];
  out.frameInterval = admissibleInterval(frame, proposal.frameInterval);
  out.maxVideoFrameSize = maxVideoFrameBufferSize(format.format, frame.width, frame.height, mjpegBufferMin_);
  out.maxPayloadTransferSize = sizer_(format, frame, out.frameInterval);
  // The 26-byte block ends before these fields, so they stay 0 for it.
  if (probeLength_ >= 34) {
    out.clockFrequency = spec_.clockFrequency;
    out.framingInfo = 0x03;
    out.preferredVersion = 1;
    out.minVersion = 1;
    out.maxVersion = 1;
  }
  return out;
}

// Uses the indices unchecked, so the block must come from negotiate(). The clock frequency is
// taken from the spec because a 26-byte block doesn't carry it.
StreamParams StreamControl::paramsOf(const ProbeBlock& block) const {
  const FormatSpec& format = spec_.formats[block.formatIndex - 1];
  const FrameSpec& frame = format.frames[block.frameIndex - 1];
  return StreamParams{block.formatIndex,
                      block.frameIndex,
                      format.format,
                      frame.width,
                      frame.height,
                      block.frameInterval,
                      block.maxVideoFrameSize,
                      block.maxPayloadTransferSize,
                      spec_.clockFrequency,
                      spec_.bulkMaxPacket};
}

std::optional<std::vector<uint8_t>> StreamControl::get(uint8_t selector, uint8_t request, uint16_t length) const {
  std::vector<uint8_t> value;
  if (selector == uvc::kVsProbe || selector == uvc::kVsCommit) {
    const ProbeBlock& current = selector == uvc::kVsProbe ? probe_ : commit_;
    switch (request) {
      case uvc::kGetCur: value = current.serialize(probeLength_); break;
      case uvc::kGetMin:
      case uvc::kGetMax: {
        const FrameSpec& frame = spec_.formats[current.formatIndex - 1].frames[current.frameIndex - 1];
        // Minimum and maximum differ from the current block in the interval alone; the bounds are
        // those of the currently selected frame.
        ProbeBlock bound = current;
        bound.frameInterval =
            request == uvc::kGetMin ? shortestInterval(frame) : longestInterval(frame);
        value = bound.serialize(probeLength_);
        break;
      }
      case uvc::kGetDef: value = negotiate(ProbeBlock{}).serialize(probeLength_); break;
      case uvc::kGetLen: value = {static_cast<uint8_t>(probeLength_), 0}; break;
      case uvc::kGetInfo: value = {0x03}; break;
      default: return std::nullopt;
    }
  } else if (selector == uvc::kVsStillProbe || selector == uvc::kVsStillCommit) {
    const std::vector<uint8_t>& current = selector == uvc::kVsStillProbe ? stillProbe_ : stillCommit_;
    switch (request) {
      case uvc::kGetCur:
      case uvc::kGetMin:
      case uvc::kGetMax:
      case uvc::kGetDef: value = current; break;
      case uvc::kGetLen: value = {kStillBlockLength, 0}; break;
      case uvc::kGetInfo: value = {0x03}; break;
      default: return std::nullopt;
    }
    // The stored still block is empty when the format has no still sizes, and reading it then
    // stalls. Length and info are answered even so.
    if (value.empty()) return std::nullopt;
  } else if (selector == uvc::kVsStillTrigger) {
    switch (request) {
      case uvc::kGetCur:
      case uvc::kGetDef: value = {0}; break;
      case uvc::kGetInfo: value = {0x03}; break;
      default: return std::nullopt;
    }
  } else {
    return std::nullopt;
  }
  // A host that asks for fewer bytes gets the start of the value; a longer request isn't padded.
  value.resize(std::min<size_t>(value.size(), length));
  return value;
}

// Builds a still block from clamped indices, or an empty vector when the format offers no still
// sizes. Callers must check for that before they index the result.
std::vector<uint8_t> StreamControl::stillBlock(uint8_t formatIndex, uint8_t frameIndex) const {
  formatIndex = static_cast<uint8_t>(std::clamp<unsigned>(formatIndex, 1, static_cast<unsigned>(spec_.formats.size())));
  const FormatSpec& format = spec_.formats[formatIndex - 1];
  if (format.stillSizes.empty()) return {};
  frameIndex =
      static_cast<uint8_t>(std::clamp<unsigned>(frameIndex, 1, static_cast<unsigned>(format.stillSizes.size())));
  const ImageSize size = format.stillSizes[frameIndex - 1];
  std::vector<uint8_t> b(kStillBlockLength, 0);
  b[0] = formatIndex;
  b[1] = frameIndex;
  b[2] = 0;
  wr32(b, 3, maxVideoFrameBufferSize(format.format, size.width, size.height, mjpegBufferMin_));
  // The payload size is that of the format's first video frame at its default interval, whatever
  // still size was chosen.
  wr32(b, 7, sizer_(format, format.frames.front(), defaultIntervalOf(format.frames.front())));
  return b;
}

bool StreamControl::set(uint8_t selector, std::span<const uint8_t> data) {
  if (selector == uvc::kVsProbe) {
    if (data.size() != probeLength_) return false;
    probe_ = negotiate(ProbeBlock::parse(data));
    return true;
  }
  if (selector == uvc::kVsStillProbe || selector == uvc::kVsStillCommit) {
    if (data.size() != kStillBlockLength) return false;
    // Only the two indices of the host's block are used. A refused block leaves the stored one
    // unchanged.
    std::vector<uint8_t> block = stillBlock(data[0], data[1]);
    if (block.empty()) return false;
    (selector == uvc::kVsStillProbe ? stillProbe_ : stillCommit_) = std::move(block);
    return true;
  }
  return false;
}

// Doesn't look at the probe block, so a commit without a preceding probe is negotiated just the
// same. A wrong length leaves the last commit in place.
std::optional<StreamParams> StreamControl::commit(std::span<const uint8_t> data) {
  if (data.size() != probeLength_) return std::nullopt;
  commit_ = negotiate(ProbeBlock::parse(data));
  return paramsOf(commit_);
}

std::optional<ImageSize> StreamControl::stillSize(uint8_t formatIndex) const {
  if (formatIndex == 0 || formatIndex > spec_.formats.size()) return std::nullopt;
  const FormatSpec& format = spec_.formats[formatIndex - 1];
  if (format.stillSizes.empty()) return std::nullopt;
  unsigned index = 1;
  // The last still commit counts only if it was for this format; otherwise the first size applies.
  // The length test comes first because the block may be empty.
  if (stillCommit_.size() == kStillBlockLength && stillCommit_[0] == formatIndex) index = stillCommit_[1];
  return format.stillSizes[std::clamp<unsigned>(index, 1, static_cast<unsigned>(format.stillSizes.size())) - 1];
}

}  // namespace ovtest::vcam
