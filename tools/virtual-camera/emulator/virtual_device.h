// One emulated camera on the USB side: claims, alternate settings, URBs of
// every client connection, the video stream and its clock, faults and
// statistics. Memory of the clients is handled by the usbfs front
// (usbfs_ioctl.h); this class sees parsed URBs only.
//
// Threads: ioctls arrive on umockdev's worker thread, control-channel calls on
// the main thread, and the camera's own thread paces frames, completes
// isochronous and held control URBs. All state is guarded by one mutex; frame
// pictures are made on the camera's thread outside it.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "common/camera_spec.h"
#include "common/vcam_types.h"
#include "emulator/readiness_fifo.h"
#include "emulator/urb.h"
#include "model/frame_source.h"
#include "model/frame_stream.h"
#include "model/uvc_function.h"

namespace ovtest::vcam {

using ConnectionId = const void*;

struct IoctlResult {
  long result = 0;
  int error = 0;
  static IoctlResult ok() { return {}; }
  static IoctlResult fail(int e) { return {-1, e}; }
};

class VirtualDevice {
 public:
  // `unplugDue` is called (from the camera's thread) when the unplug fault
  // fires; it must only schedule the removal.
  VirtualDevice(std::string name, CameraSpec spec, std::function<void()> unplugDue);
  ~VirtualDevice();
  VirtualDevice(const VirtualDevice&) = delete;
  VirtualDevice& operator=(const VirtualDevice&) = delete;

  const std::string& name() const { return name_; }
  const CameraSpec& spec() const { return function_.spec(); }
  const DescriptorSet& descriptors() const { return function_.descriptors(); }

  // Creates the readiness FIFO that is the device node, and starts the
  // camera's thread.
  void attachNode(const std::string& hostPath);
  // Unplug: URBs in flight end with -ESHUTDOWN, everything after is ENODEV.
  void disconnect();
  // Stops the camera's thread (after disconnect, before destruction).
  void stopThread();
  bool attached() const;

  // usbfs operations of one client connection.
  IoctlResult claim(ConnectionId c, unsigned interfaceNumber);
  IoctlResult release(ConnectionId c, unsigned interfaceNumber);
  IoctlResult setInterface(ConnectionId c, unsigned interfaceNumber, unsigned alternate);
  // How long the stall fault holds a SETINTERFACE ioctl now arriving (the
  // usbfs front answers it, through setInterface, once that has passed), or
  // nullopt when it is answered at once. Counts the ioctls it holds.
  std::optional<std::chrono::milliseconds> holdSetInterface();
  IoctlResult clearHalt(ConnectionId c, unsigned endpoint);
  IoctlResult checkAttached() const;
  // `controlBuffer` is setup packet + OUT data for control URBs.
  IoctlResult submit(ConnectionId c, std::unique_ptr<Urb> urb, std::span<const uint8_t> controlBuffer);
  // The oldest completed URB, or null with `error` EAGAIN / ENODEV.
  std::unique_ptr<Urb> reap(ConnectionId c, int& error);
  IoctlResult discard(ConnectionId c, unsigned long clientAddress);
  void connectionClosed(ConnectionId c);

  // The kernel driver of the interfaces (CameraSpec::kernelDriverInterfaces)
  // as usbfs shows it. GETDRIVER: the bound driver's name, "usbfs" while a
  // connection claims the interface, ENODATA without either. DISCONNECT
  // unbinds the driver (ENODATA when none is bound); CONNECT binds it to an
  // interface nobody holds (result 1; 0 when the interface has no driver;
  // EBUSY while claimed or bound). A claim of an interface whose driver is
  // bound fails with EBUSY, as the kernel's does.
  static constexpr const char* kKernelDriverName = "uvcvideo";
  IoctlResult getDriver(unsigned interfaceNumber, std::string& name) const;
  IoctlResult disconnectDriver(unsigned interfaceNumber);
  IoctlResult connectDriver(unsigned interfaceNumber);
  // USBDEVFS_DISCONNECT_CLAIM: unbinds the driver unless `flags`
  // (USBDEVFS_DISCONNECT_CLAIM_IF_DRIVER / _EXCEPT_DRIVER with `driver`) say
  // to keep it, then claims.
  IoctlResult disconnectClaim(ConnectionId c, unsigned interfaceNumber, unsigned flags,
                              const std::string& driver);

  // Control channel.
  void setButton(bool pressed);
  void requestStills(uint32_t count);
  void requestStillPair();
  void setFault(const Fault& fault);
  void clearFault(std::optional<FaultKind> kind);  // nullopt: all
  CameraStats stats() const;
  // The logs; `clear` empties them in the same step.
  std::vector<SetCurRecord> setCurLog(bool clear);
  std::vector<FrameRecord> frameLog(bool clear);

  // dwMaxPayloadTransferSize the camera offers for a frame and interval.
  static uint32_t payloadSize(const CameraSpec& spec, const CameraFrameSource& source, const FormatSpec& format,
                              const FrameSpec& frame, uint32_t interval);

 private:
  using Lock = std::unique_lock<std::mutex>;

  void deviceThreadFunc();
  Connection& connection(ConnectionId c);
  // Interface of an endpoint-or-interface request; claims it for `c` like
  // usbfs does on first use. 0 = ok, else errno (EBUSY while another
  // connection or the kernel driver holds it).
  int useInterface(ConnectionId c, unsigned interfaceNumber);
  // The interface count (2, or 3 with a second streaming interface).
  unsigned interfaceCount() const;
  void applyStreamChange(StreamChange change);
  // URBs in flight on the video endpoint end with -ESHUTDOWN, as when the
  // kernel disables the endpoint for a new alternate setting.
  void flushStreamEndpoint();
  void startStream();
  void stopStream();
  std::unique_ptr<Urb> completeControl(std::unique_ptr<Urb> urb, std::span<const uint8_t> buffer);
  // How long a control request is held by the stall fault (0 = until the
  // fault is cleared), or nullopt when it is answered at once.
  std::optional<std::chrono::milliseconds> holdFor(const SetupPacket& setup);
  void pumpBulk(Clock::time_point now);
  void completeIsoDue(Clock::time_point now);
  void releaseHeldControls(Clock::time_point now, bool all);
  void deliverStatusEvents();
  void capture(Lock& lock, Clock::time_point now);
  bool wantsCapture(Clock::time_point now) const;
  uint64_t micros(Clock::time_point t) const;
  void updateReadiness();
  Connection* streamOwner();

  const std::string name_;
  const Clock::time_point epoch_ = Clock::now();
  std::function<void()> unplugDue_;

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::thread thread_;
  bool stopThread_ = false;

  CameraFrameSource source_;  // camera thread only, after construction
  UvcFunction function_;
  std::unique_ptr<ReadinessFifo> fifo_;
  std::map<ConnectionId, Connection> connections_;
  std::array<ConnectionId, 3> claims_{};  // owner of interfaces 0, 1 and (if present) 2
  std::array<bool, 3> driverExists_{};    // the kernel driver of each interface
  std::array<bool, 3> driverBound_{};
  uint32_t driverUnbinds_ = 0;
  uint32_t driverBinds_ = 0;
  uint32_t driverConnectRequests_ = 0;
  bool attached_ = true;

  std::unique_ptr<FrameStream> stream_;
  uint32_t streamGeneration_ = 0;
  bool resetSourceCursor_ = false;
  Clock::time_point nextCapture_;
  Clock::time_point isoBusFree_;
  uint64_t framesCaptured_ = 0;
  std::deque<ImageSize> stills_;  // sizes of requested still frames
  StreamCounters counters_;
  FrameLog frameLog_;
  FrameFaults frameFaults_;
  bool neverComplete_ = false;
  RequestRefusals streamUrbRefusals_;
  RequestRefusals claimRefusals_;
  std::optional<Fault> stallControl_;
  uint32_t stallsLeft_ = 0;  // 0 = unlimited
  std::optional<Fault> stallSetInterface_;
  uint32_t setInterfaceStallsLeft_ = 0;  // 0 = unlimited
  uint32_t setInterfacesHeld_ = 0;
  bool unplugRequested_ = false;
  uint32_t failedGeneration_ = UINT32_MAX;  // stream whose source failed
  std::deque<std::array<uint8_t, 4>> statusEvents_;
};

}  // namespace ovtest::vcam
