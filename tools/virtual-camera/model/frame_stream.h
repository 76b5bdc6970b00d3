// The video stream of one stream start: queued frames cut into UVC payloads
// (12-byte header with frame id, end of frame, presentation time, source
// clock, still and error bits) for bulk transfers or isochronous packets, with
// the per-frame faults applied. No I/O, no threads; time is passed in.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "common/vcam_types.h"
#include "model/frame_source.h"
#include "model/stream_control.h"

namespace ovtest::vcam {

struct StreamCounters {
  uint64_t framesSent = 0;
  uint64_t stillFramesSent = 0;
  uint64_t framesDropped = 0;
  uint64_t payloadsSent = 0;
  uint64_t bytesSent = 0;
  uint64_t lastSequence = 0;
};

// Bounded record of the frames a camera sent, oldest first.
class FrameLog {
 public:
  void add(const FrameRecord& record);
  const std::deque<FrameRecord>& entries() const { return entries_; }
  void clear() { entries_.clear(); }

 private:
  static constexpr size_t kMaxEntries = 8192;
  std::deque<FrameRecord> entries_;
};

// Per-frame faults of a camera; each frame that starts consults them once.
class FrameFaults {
 public:
  struct Decision {
    bool error = false;
    bool truncate = false;
    bool dropEndOfFrame = false;
    bool corrupt = false;
    uint32_t keepBytes = 0;
  };

  void set(const Fault& fault);
  void clear(FaultKind kind);
  void clearAll();
  Decision nextFrame();
  // Frames completed in a stream before the unplug, if armed.
  std::optional<uint32_t> unplugAfter() const { return unplugAfter_; }
  void disarmUnplug() { unplugAfter_.reset(); }

 private:
  struct Armed {
    bool active = false;
    uint32_t remaining = 0;  // 0 = unlimited
    bool take();
  };
  Armed error_, truncate_, dropEof_, corrupt_;
  uint32_t keepBytes_ = 0;
  std::optional<uint32_t> unplugAfter_;
};

struct CapturedFrame {
  SourceFrame source;
  uint16_t width = 0;
  uint16_t height = 0;
  bool still = false;
  uint64_t captureMicros = 0;
};

class FrameStream {
 public:
  static constexpr size_t kMaxQueuedFrames = 2;

  FrameStream(const StreamParams& params, bool noData, StreamCounters& counters, FrameLog& log, FrameFaults& faults);

  const StreamParams& params() const { return params_; }
  // Nothing queued and nothing half sent.
  bool idle() const;
  // True when a frame is waiting that has not started yet.
  bool hasPendingFrame() const { return !queue_.empty(); }
  // Adds a captured frame; when the camera's buffer is full the oldest frame
  // that has not started is dropped.
  void push(CapturedFrame frame);

  // Bulk: moves bytes into a transfer of `capacity` bytes that already holds
  // `received`, and tells whether the transfer is complete. As on the wire,
  // payloads go out in packets of the endpoint's size: a transfer ends when it is full, at
  // a short packet, or at the zero-length packet that follows a payload of
  // whole packets shorter than dwMaxPayloadTransferSize; after a full-size
  // payload of whole packets the next payload continues in the same
  // transfer. A payload larger than the transfer continues in the next one.
  bool fillBulk(std::vector<uint8_t>& received, size_t capacity, uint64_t nowMicros);
  // Isochronous: one whole payload of at most `capacity` bytes, 0 = none.
  size_t readIsoPacket(uint8_t* out, size_t capacity, uint64_t nowMicros);

  // Set once the unplug fault's moment has come (half of frame N + 1 sent).
  bool unplugDue() const { return unplugDue_; }
  uint32_t framesCompleted() const { return completed_; }

 private:
  struct Current {
    CapturedFrame frame;
    FrameBytes bytes;  // what is sent (after faults)
    size_t size = 0;
    size_t offset = 0;
    FrameFaults::Decision faults;
    uint8_t fid = 0;
    uint32_t pts = 0;
  };

  bool startFrame();
  size_t cutPayload(uint8_t* out, size_t capacity, uint64_t nowMicros);
  uint32_t ticks(uint64_t micros) const;

  StreamParams params_;
  bool noData_;
  StreamCounters& counters_;
  FrameLog& log_;
  FrameFaults& faults_;
  std::deque<CapturedFrame> queue_;
  std::optional<Current> current_;
  uint8_t nextFid_ = 0;
  uint32_t started_ = 0;    // frames that began in this stream
  uint32_t completed_ = 0;  // frames whose last payload was cut
  bool unplugDue_ = false;
  std::vector<uint8_t> pending_;  // rest of a bulk payload
  size_t pendingOffset_ = 0;
  bool zeroLengthPacketDue_ = false;
};

// The bytes a corrupt-JPEG fault sends instead of `jpeg`: same size, header
// damaged so that no decoder accepts it.
std::vector<uint8_t> corruptJpeg(const std::vector<uint8_t>& jpeg);

}  // namespace ovtest::vcam
