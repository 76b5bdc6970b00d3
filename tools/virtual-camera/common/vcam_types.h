// Faults, statistics and logs exchanged between the emulator and its clients.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ovtest {

enum class FaultKind : uint8_t {
  RefuseCommit,       // every VS_COMMIT SET_CUR stalls while set
  FailStreamStarts,   // the next `count` stream starts fail, later ones work
  StallControl,       // matching control requests complete only after `duration`
  NeverCompleteUrbs,  // streaming URBs stay in flight (cancelling still works)
  PayloadError,       // the error bit (0x40) in every payload of `count` frames
  TruncateFrame,      // `count` frames end early (with end-of-frame)
  DropEndOfFrame,     // `count` frames lack the end-of-frame bit
  CorruptJpeg,        // `count` frames carry a JPEG that cannot be decoded
  UnplugMidStream,    // unplugged inside frame `afterFrames` + 1 of a stream
  RefuseNegotiation,  // probe/commit SET_CURs stall after `passing` of them
  RefuseStreamUrbs,   // streaming URB submissions fail after `passing` of them
  RefuseClaim,        // interface claims fail (EBUSY) after `passing` of them
  StallSetInterface,  // SETINTERFACE ioctls complete only after `duration`
};

// How a failed stream start looks to the host.
enum class StartFailure : uint8_t {
  Stall,   // the VS_COMMIT SET_CUR stalls
  NoData,  // the commit succeeds but the camera never sends a payload
};

// Selects control requests; an unset field matches anything. `unit` is the
// entity id (high byte of wIndex) for VideoControl requests.
struct ControlMatch {
  std::optional<uint8_t> request;  // bRequest, e.g. 0x81 GET_CUR
  std::optional<uint8_t> interfaceNumber;
  std::optional<uint8_t> unit;
  std::optional<uint8_t> selector;  // high byte of wValue
  bool operator==(const ControlMatch&) const = default;
};

struct Fault {
  FaultKind kind = FaultKind::RefuseCommit;
  // FailStreamStarts: starts to fail. Frame faults: frames to affect, 0 = every
  // frame until cleared. StallControl, StallSetInterface, RefuseNegotiation,
  // RefuseStreamUrbs, RefuseClaim: requests to hold or refuse, 0 = all until
  // cleared.
  uint32_t count = 1;
  // RefuseNegotiation, RefuseStreamUrbs, RefuseClaim: requests that go through
  // before the refusals begin.
  uint32_t passing = 0;
  // StallControl: how long a request is held; 0 = until the fault is cleared
  // or the camera is unplugged. StallSetInterface: how long an ioctl is held.
  std::chrono::milliseconds duration{0};
  ControlMatch match;
  StartFailure startFailure = StartFailure::Stall;
  uint32_t afterFrames = 0;  // UnplugMidStream
  uint32_t keepBytes = 0;    // TruncateFrame: bytes kept, 0 = half the frame

  static Fault of(FaultKind k) {
    Fault f;
    f.kind = k;
    return f;
  }
  static Fault refuseCommit() { return of(FaultKind::RefuseCommit); }
  static Fault failStreamStarts(uint32_t n, StartFailure how = StartFailure::Stall) {
    Fault f = of(FaultKind::FailStreamStarts);
    f.count = n;
    f.startFailure = how;
    return f;
  }
  static Fault stallControl(std::chrono::milliseconds d, ControlMatch m = {}, uint32_t n = 0) {
    Fault f = of(FaultKind::StallControl);
    f.duration = d;
    f.match = m;
    f.count = n;
    return f;
  }
  static Fault neverCompleteUrbs() { return of(FaultKind::NeverCompleteUrbs); }
  static Fault payloadError(uint32_t frames = 1) { return frameFault(FaultKind::PayloadError, frames); }
  static Fault truncateFrame(uint32_t frames = 1, uint32_t keep = 0) {
    Fault f = frameFault(FaultKind::TruncateFrame, frames);
    f.keepBytes = keep;
    return f;
  }
  static Fault dropEndOfFrame(uint32_t frames = 1) { return frameFault(FaultKind::DropEndOfFrame, frames); }
  static Fault corruptJpeg(uint32_t frames = 1) { return frameFault(FaultKind::CorruptJpeg, frames); }
  // Probe and commit SET_CURs stall (UVC_ERROR_PIPE), like a streaming
  // interface that locks up partway through a negotiation.
  static Fault refuseNegotiation(uint32_t passing = 0, uint32_t n = 0) {
    return refusal(FaultKind::RefuseNegotiation, passing, n);
  }
  // Submissions of bulk or isochronous URBs on the video endpoint fail with
  // ENOSPC (libusb: LIBUSB_ERROR_IO), as when the host controller has no
  // bandwidth left for them.
  static Fault refuseStreamUrbs(uint32_t passing = 0, uint32_t n = 0) {
    return refusal(FaultKind::RefuseStreamUrbs, passing, n);
  }
  // Explicit interface claims (USBDEVFS_CLAIMINTERFACE, and the
  // DISCONNECT_CLAIM libusb uses when detaching a driver) fail with EBUSY
  // (libusb: LIBUSB_ERROR_BUSY), as when another program holds the interface.
  // uvc_open claims the VideoControl interface, so it fails too. The claim a
  // request to an interface makes on its own is not refused.
  static Fault refuseClaim(uint32_t passing = 0, uint32_t n = 0) {
    return refusal(FaultKind::RefuseClaim, passing, n);
  }
  // USBDEVFS_SETINTERFACE (libusb_set_interface_alt_setting, so every
  // stream start and stop) answers only after `d`, as when the camera is slow
  // to acknowledge SET_INTERFACE: the kernel holds the ioctl meanwhile. The
  // setting changes when the ioctl completes; other connections are served
  // while it is held.
  static Fault stallSetInterface(std::chrono::milliseconds d, uint32_t n = 0) {
    Fault f = of(FaultKind::StallSetInterface);
    f.duration = d;
    f.count = n;
    return f;
  }
  static Fault unplugMidStream(uint32_t after) {
    Fault f = of(FaultKind::UnplugMidStream);
    f.afterFrames = after;
    return f;
  }

 private:
  static Fault refusal(FaultKind k, uint32_t passing, uint32_t n) {
    Fault f = of(k);
    f.passing = passing;
    f.count = n;
    return f;
  }
  static Fault frameFault(FaultKind k, uint32_t frames) {
    Fault f = of(k);
    f.count = frames;
    return f;
  }
};

std::string_view faultName(FaultKind kind);
std::optional<FaultKind> faultKindFromName(std::string_view name);

struct CameraStats {
  bool attached = false;
  bool streaming = false;
  uint8_t alternateSetting = 0;
  uint8_t formatIndex = 0;
  uint8_t frameIndex = 0;
  uint32_t frameInterval = 0;
  uint32_t maxPayload = 0;
  uint32_t maxVideoFrameSize = 0;
  uint32_t streamStarts = 0;
  uint32_t connections = 0;
  uint32_t urbsInFlight = 0;
  uint32_t controlsHeld = 0;  // control requests held by the StallControl fault now
  uint32_t setInterfacesHeld = 0;  // SETINTERFACE ioctls the StallSetInterface fault has held
  uint64_t framesSent = 0;
  uint64_t stillFramesSent = 0;
  uint64_t framesDropped = 0;
  uint64_t payloadsSent = 0;
  uint64_t bytesSent = 0;
  // The kernel driver (CameraSpec::kernelDriverInterfaces): bit n set while
  // it is bound to interface n; how often a DISCONNECT unbound it and a
  // CONNECT bound it; every CONNECT asked for, bound or not.
  uint32_t kernelDriverBound = 0;
  uint32_t driverUnbinds = 0;
  uint32_t driverBinds = 0;
  uint32_t driverConnectRequests = 0;
};

// A SET_CUR the camera accepted. `unit` is the entity id, 0 for requests to
// an interface itself (probe/commit).
struct SetCurRecord {
  uint8_t interfaceNumber = 0;
  uint8_t unit = 0;
  uint8_t selector = 0;
  std::vector<uint8_t> data;
  bool operator==(const SetCurRecord&) const = default;
};

// One frame the camera sent, in order. `hash` is frameHash() of the bytes
// actually sent (after any fault).
struct FrameRecord {
  uint64_t sequence = 0;      // counts every frame of the camera from 1
  uint32_t streamIndex = 0;   // position in its stream, 0 = first after start
  int32_t sourceIndex = -1;   // directory source: index of the file, else -1
  uint32_t size = 0;
  uint16_t width = 0;
  uint16_t height = 0;
  bool still = false;
  bool error = false;
  bool truncated = false;
  bool missingEndOfFrame = false;
  bool corrupt = false;
  uint8_t frameId = 0;
  uint64_t hash = 0;
};

// 64-bit FNV-1a of a frame's bytes, as reported in FrameRecord::hash.
uint64_t frameHash(const uint8_t* data, size_t size);

}  // namespace ovtest
