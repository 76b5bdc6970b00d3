/*
 * Turns captured frames into UVC payloads and delivers them as bulk transfers or isochronous
 * packets. push() fills a short queue, startFrame() takes the next frame and fixes its faults, and
 * cutPayload() sends it piece by piece behind a 12-byte header. fillBulk() spreads those payloads
 * over transfers, whereas readIsoPacket() returns one per packet. A frame is logged and counted
 * once its last byte is cut.
 */
#include "model/frame_stream.h"

#include <algorithm>
#include <cstring>

#include "model/usb.h"

namespace ovtest::vcam {

void FrameLog::add(const FrameRecord& record) {
  if (entries_.size() >= kMaxEntries) entries_.pop_front();
  entries_.push_back(record);
}

// Uses up one shot. With a count of 2 two calls return true and the third false; a count of 0
// stays armed until it is cleared.
bool FrameFaults::Armed::take() {
  if (!active) return false;
  if (remaining > 0 && --remaining == 0) active = false;
  return true;
}

void FrameFaults::set(const Fault& fault) {
  const auto arm = [&](Armed& a) {
    a.active = true;
    a.remaining = fault.count;
  };
  switch (fault.kind) {
    case FaultKind::PayloadError: arm(error_); break;
    case FaultKind::TruncateFrame:
      arm(truncate_);
      keepBytes_ = fault.keepBytes;
      break;
    case FaultKind::DropEndOfFrame: arm(dropEof_); break;
    case FaultKind::CorruptJpeg: arm(corrupt_); break;
    // Not a counted fault: cutPayload() compares this number with the frames completed in the
    // stream.
    case FaultKind::UnplugMidStream: unplugAfter_ = fault.afterFrames; break;
    default: break;
  }
}

void FrameFaults::clear(FaultKind kind) {
  switch (kind) {
    case FaultKind::PayloadError: error_ = {}; break;
    case FaultKind::TruncateFrame: truncate_ = {}; break;
    case FaultKind::DropEndOfFrame: dropEof_ = {}; break;
    case FaultKind::CorruptJpeg: corrupt_ = {}; break;
    case FaultKind::UnplugMidStream: unplugAfter_.reset(); break;
    default: break;
  }
}

void FrameFaults::clearAll() {
  error_ = truncate_ = dropEof_ = corrupt_ = {};
  unplugAfter_.reset();
}

// Takes one shot from every armed fault per frame, so several can hit the same frame. keepBytes
// has a meaning only when truncate is set.
FrameFaults::Decision FrameFaults::nextFrame() {
  Decision d;
  d.error = error_.take();
  d.truncate = truncate_.take();
  d.keepBytes = keepBytes_;
  d.dropEndOfFrame = dropEof_.take();
  d.corrupt = corrupt_.take();
  return d;
}

// Returns a damaged copy of the same length, leaving the original intact, since directory frames
// are shared and sent again.
std::vector<uint8_t> corruptJpeg(const std::vector<uint8_t>& jpeg) {
  std::vector<uint8_t> bad = jpeg;
  // Zero the frame size in the start-of-frame header: decoders reject an
  // empty image before reading any scan data.
  for (size_t i = 2; i + 9 <= bad.size();) {
    if (bad[i] != 0xFF) break;
    const uint8_t marker = bad[i + 1];
    // Big-endian, and it counts its own two bytes but not the marker. A segment at 2 with length
    // 16 is therefore followed by one at 20.
    const size_t length = size_t{bad[i + 2]} << 8 | bad[i + 3];
    // C0 to CF are start-of-frame markers except C4 (Huffman tables), C8 (reserved) and CC
    // (arithmetic conditioning).
    if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
      // Height and width lie at offsets 5 to 8, after marker, length and precision.
      std::fill(bad.begin() + static_cast<long>(i + 5), bad.begin() + static_cast<long>(i + 9), 0);
      return bad;
    }
    // Scan data follows and has no segment lengths to step over.
    if (marker == 0xDA) break;
    i += 2 + length;
  }
  // Not a well-formed JPEG header: destroy the start of image marker instead.
  for (size_t i = 0; i < std::min<size_t>(bad.size(), 4); ++i) bad[i] = 0;
  return bad;
}

FrameStream::FrameStream(const StreamParams& params, bool noData, StreamCounters& counters, FrameLog& log,
                         FrameFaults& faults)
    : params_(params), noData_(noData), counters_(counters), log_(log), faults_(faults) {}

// A partly sent payload or an owed zero-length packet still counts as work, even with no frame
// left.
bool FrameStream::idle() const {
  return queue_.empty() && !current_ && pendingOffset_ >= pending_.size() && !zeroLengthPacketDue_;
}

void FrameStream::push(CapturedFrame frame) {
  // Frames discarded here are not counted as dropped.
  if (noData_) return;
  // A full queue loses its oldest frame, which keeps the delay bounded when the host reads slowly.
  if (queue_.size() >= kMaxQueuedFrames) {
    queue_.pop_front();
    ++counters_.framesDropped;
  }
  queue_.push_back(std::move(frame));
}

// Converts to device clock ticks, truncated to 32 bits as in the header. At 48 MHz, 1000
// microseconds are 48000 ticks and the value wraps after about 89 seconds.
uint32_t FrameStream::ticks(uint64_t micros) const {
  return static_cast<uint32_t>(micros * params_.clockFrequency / 1000000u);
}

bool FrameStream::startFrame() {
  if (current_) return true;
  if (queue_.empty() || unplugDue_) return false;
  Current c;
  c.frame = std::move(queue_.front());
  queue_.pop_front();
  // Decided when sending starts, so a fault also hits frames that were already queued when it was
  // set.
  c.faults = faults_.nextFrame();
  c.bytes = c.frame.source.bytes;
  c.size = c.bytes->size();
  if (c.faults.corrupt && params_.format == VideoFormat::Mjpeg)
    c.bytes = std::make_shared<const std::vector<uint8_t>>(corruptJpeg(*c.bytes));
  // A keepBytes of 0 means half the frame; a value above the frame's size cuts nothing.
  if (c.faults.truncate) c.size = c.faults.keepBytes ? std::min<size_t>(c.faults.keepBytes, c.size) : c.size / 2;
  // The frame ID flips with every frame, so the host can detect a new frame even if the
  // end-of-frame bit was withheld.
  c.fid = nextFid_;
  nextFid_ ^= 1;
  c.pts = ticks(c.frame.captureMicros);
  current_ = std::move(c);
  ++started_;
  return true;
}

// Writes one payload to `out` and returns its size, or 0 if there is nothing to send. `capacity`
// must exceed the header, so that a payload has room for data.
size_t FrameStream::cutPayload(uint8_t* out, size_t capacity, uint64_t nowMicros) {
  if (unplugDue_ || capacity <= uvc::kHeaderLength || !startFrame()) return 0;
  Current& c = *current_;
  // The unplug fault lets half of frame N + 1 out, then the camera goes.
  const auto armedAfter = faults_.unplugAfter();
  const bool unplugFrame = armedAfter && completed_ == *armedAfter;
  const size_t half = std::max<size_t>(1, c.size / 2);
  // Reached when the fault is set after half of the current frame has already gone out.
  if (unplugFrame && c.offset >= half) {
    unplugDue_ = true;
    return 0;
  }
  size_t room = capacity - uvc::kHeaderLength;
  // Stops exactly at the half: with half = 500 and offset = 300, at most 200 bytes go out.
  if (unplugFrame) room = std::min(room, half - std::min(half, c.offset));
  const size_t n = std::min(room, c.size - c.offset);
  // Also true for an empty frame, which is sent as a bare header.
  const bool last = c.offset + n == c.size;

  uint8_t flags = uvc::kEoh | uvc::kPts | uvc::kScr | c.fid;
  if (c.frame.still) flags |= uvc::kStill;
  if (c.faults.error) flags |= uvc::kError;
  if (last && !c.faults.dropEndOfFrame) flags |= uvc::kEof;
  const uint32_t stc = ticks(nowMicros);
  // The USB frame number is 11 bits of milliseconds, so 2050 ms gives 2.
  const auto sof = static_cast<uint16_t>((nowMicros / 1000) & 0x7FF);
  out[0] = uvc::kHeaderLength;
  out[1] = flags;
  for (int i = 0; i < 4; ++i) {
    out[2 + i] = static_cast<uint8_t>(c.pts >> (8 * i));
    out[6 + i] = static_cast<uint8_t>(stc >> (8 * i));
  }
  out[10] = static_cast<uint8_t>(sof & 0xFF);
  out[11] = static_cast<uint8_t>(sof >> 8);
  std::memcpy(out + uvc::kHeaderLength, c.bytes->data() + c.offset, n);
  c.offset += n;
  ++counters_.payloadsSent;
  counters_.bytesSent += uvc::kHeaderLength + n;

  if (unplugFrame && c.offset >= half && !last) unplugDue_ = true;
  if (last) {
    FrameRecord r;
    r.sequence = ++counters_.lastSequence;
    r.streamIndex = completed_;
    r.sourceIndex = c.frame.source.sourceIndex;
    r.size = static_cast<uint32_t>(c.size);
    r.width = c.frame.width;
    r.height = c.frame.height;
    r.still = c.frame.still;
    r.error = c.faults.error;
    r.truncated = c.faults.truncate;
    r.missingEndOfFrame = c.faults.dropEndOfFrame;
    r.corrupt = c.faults.corrupt;
    r.frameId = c.fid;
    // Hashes the bytes as sent, after corruption and truncation, so the record can be compared
    // with what the host received.
    r.hash = frameHash(c.bytes->data(), c.size);
    log_.add(r);
    ++counters_.framesSent;
    if (c.frame.still) ++counters_.stillFramesSent;
    ++completed_;
    current_.reset();
  }
  return uvc::kHeaderLength + n;
}

// Appends to `received` and returns true when the transfer is complete. On false the bytes stay
// there, and calling again with the same vector goes on from them.
bool FrameStream::fillBulk(std::vector<uint8_t>& received, size_t capacity, uint64_t nowMicros) {
  const size_t kPacket = std::max<size_t>(params_.bulkPacket, 1);
  while (received.size() < capacity) {
    if (pendingOffset_ >= pending_.size()) {
      // The zero-length packet completes this transfer without adding data.
      if (zeroLengthPacketDue_) {
        zeroLengthPacketDue_ = false;
        return true;
      }
      // Sized for the largest payload first, then shrunk to what was cut; the minimum leaves room
      // for one data byte.
      pending_.resize(std::max<size_t>(params_.maxPayload, uvc::kHeaderLength + 1));
      pending_.resize(cutPayload(pending_.data(), pending_.size(), nowMicros));
      pendingOffset_ = 0;
      if (pending_.empty()) return false;  // nothing to send yet: the transfer waits
    }
    const size_t n = std::min(capacity - received.size(), pending_.size() - pendingOffset_);
    received.insert(received.end(), pending_.begin() + static_cast<long>(pendingOffset_),
                    pending_.begin() + static_cast<long>(pendingOffset_ + n));
    pendingOffset_ += n;
    if (pendingOffset_ < pending_.size()) return true;  // full; the payload goes on in the next transfer
    const size_t size = pending_.size();
    // With 512-byte packets, a payload of 3000 ends in a packet of 440 bytes, which ends the
    // transfer.
    if (size % kPacket != 0) return true;  // ended by a short packet
    // A payload below the maximum that fills whole packets, such as 3072 of 16384, needs a
    // zero-length packet to mark its end. One of maximum size needs none, so the loop adds the
    // next payload to the same transfer.
    if (size < params_.maxPayload) {
      // ended by a zero-length packet, which a full transfer leaves to the next
      zeroLengthPacketDue_ = received.size() == capacity;
      return true;
    }
  }
  return true;
}

// Each packet carries its own header, and nothing is left over between calls; 0 means an empty
// packet.
size_t FrameStream::readIsoPacket(uint8_t* out, size_t capacity, uint64_t nowMicros) {
  return cutPayload(out, std::min<size_t>(capacity, params_.maxPayload), nowMicros);
}

}  // namespace ovtest::vcam
