/*
 * Keeps the state of one emulated camera behind a single mutex: interface claims, kernel driver
 * bindings, URB queues per client, the running stream and injected faults. Client calls check a
 * request, claim the interface it needs, and finish the URB at once or queue it. A device thread
 * does the timed work: making frames, completing isochronous URBs, releasing held control requests
 * and reporting a due unplug. Finished URBs wait in a done queue until reaped, and a readiness
 * FIFO tells clients to look. Helpers that take no lock themselves expect the caller to hold the
 * mutex.
 */
#include "emulator/virtual_device.h"

#include <linux/usbdevice_fs.h>

#include <algorithm>
#include <cerrno>

#include <spdlog/spdlog.h>

#include "model/usb.h"

namespace ovtest::vcam {

namespace {

constexpr auto kMicroframe = std::chrono::microseconds(125);
// One payload carries a whole generated frame up to 1080p, so a host with
// transfers of dwMaxPayloadTransferSize needs one transfer per frame.
constexpr uint32_t kDefaultBulkPayload = 256 * 1024;
// Bounds the button events that pile up while no interrupt URB is waiting. The oldest is dropped
// when a new one would exceed the limit.
constexpr size_t kMaxStatusEvents = 16;

}  // namespace

// Picks the payload size for a format, frame size and interval. A size set in the spec wins, bulk
// uses a fixed default, and isochronous is derived from the estimated frame size.
uint32_t VirtualDevice::payloadSize(const CameraSpec& spec, const CameraFrameSource& source, const FormatSpec& format,
                                    const FrameSpec& frame, uint32_t interval) {
  if (spec.maxPayload != 0) return spec.maxPayload;
  if (spec.endpoint == EndpointType::Bulk) return kDefaultBulkPayload;
  // Isochronous: enough bytes per microframe for the frame rate with a
  // quarter to spare, rounded up to an alternate setting.
  const uint64_t frameBytes = source.estimatedFrameBytes(format.format, frame.width, frame.height);
  // The interval is in units of 100 ns, so 1250 of them make one 125 µs microframe. An interval of
  // 333333 gives 266 microframes, and max() keeps a tiny interval from dividing by zero below.
  const uint64_t microframes = std::max<uint64_t>(1, interval / 1250);
  // Rounds up to whole bytes per microframe and adds 12. A frame of 100000 bytes becomes 125000
  // with the spare quarter, which is 470 bytes over 266 microframes, so 482 are needed. Of the
  // sizes 384, 512 and 1024 this picks 512.
  const uint64_t needed = (frameBytes * 5 / 4 + microframes - 1) / microframes + 12;
  std::vector<uint16_t> sizes = spec.isoPacketSizes;
  std::sort(sizes.begin(), sizes.end());
  for (uint16_t size : sizes)
    if (size >= needed) return size;
  // If no setting is large enough, the largest is used and the stream runs slower than asked.
  // isoPacketSizes must not be empty for an isochronous camera without a fixed payload.
  return sizes.back();
}

// source_ has to be constructed before function_, which takes its largest file here and reaches it
// again through the payload callback. The callback has its own copy of the spec but also captures
// this, so the object must stay at its address.
VirtualDevice::VirtualDevice(std::string name, CameraSpec spec, std::function<void()> unplugDue)
    : name_(std::move(name)),
      unplugDue_(std::move(unplugDue)),
      source_(spec.source),
      function_(spec, source_.largestFile(),
                [spec, this](const FormatSpec& format, const FrameSpec& frame, uint32_t interval) {
                  return payloadSize(spec, source_, format, frame, interval);
                }) {
  for (uint8_t number : spec.kernelDriverInterfaces) {
    // Interface numbers beyond the arrays are ignored. driverExists_ records that a driver could
    // take the interface, driverBound_ that it holds it now. connectDriver() needs the first to
    // set the second.
    if (number < driverExists_.size()) {
      driverExists_[number] = true;
      driverBound_[number] = spec.kernelDriverBound;
    }
  }
}

VirtualDevice::~VirtualDevice() { stopThread(); }

// Opens the FIFO for the node and starts the device thread on the first call. A later call
// replaces the FIFO and leaves the running thread alone.
void VirtualDevice::attachNode(const std::string& hostPath) {
  Lock lock(mutex_);
  fifo_ = std::make_unique<ReadinessFifo>(hostPath);
  if (!thread_.joinable()) thread_ = std::thread([this] { deviceThreadFunc(); });
}

// Must not run on the device thread, for example from the unplugDue_ callback, because a thread
// cannot join itself.
void VirtualDevice::stopThread() {
  {
    // Setting the flag under the mutex keeps the thread from missing the wake-up between its loop
    // check and its wait. The lock is released before join(), since the thread needs it to finish.
    Lock lock(mutex_);
    stopThread_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

// Unplugs the camera as clients see it: the stream ends and URBs in flight finish with -ESHUTDOWN.
// Connections remain, so that clients can still reap those URBs, and readiness stays set from here
// on while the camera is detached.
void VirtualDevice::disconnect() {
  Lock lock(mutex_);
  attached_ = false;
  stopStream();
  for (auto& [id, conn] : connections_) conn.completeAll(-ESHUTDOWN);
  updateReadiness();
  wake_.notify_all();
}

bool VirtualDevice::attached() const {
  Lock lock(mutex_);
  return attached_;
}

IoctlResult VirtualDevice::checkAttached() const {
  Lock lock(mutex_);
  return attached_ ? IoctlResult::ok() : IoctlResult::fail(ENODEV);
}

// Creates an empty record the first time a client is seen, so no separate open step is needed.
Connection& VirtualDevice::connection(ConnectionId c) { return connections_[c]; }

// Interface numbers run from 0 to 1, or to 2 when the spec has formats for a second streaming
// interface.
unsigned VirtualDevice::interfaceCount() const {
  return static_cast<unsigned>(
      std::min<size_t>(function_.spec().secondInterfaceFormats.empty() ? 2 : 3, claims_.size()));
}

// Claims the interface for c unless c already has it, and returns 0 or an errno value. Requests
// that need an interface call this too, so a client can gain a claim without asking for one.
// Another client's claim or a bound kernel driver gives EBUSY.
int VirtualDevice::useInterface(ConnectionId c, unsigned interfaceNumber) {
  if (interfaceNumber >= interfaceCount()) return ENOENT;
  if (claims_[interfaceNumber] == c) return 0;
  if (claims_[interfaceNumber] != nullptr || driverBound_[interfaceNumber]) return EBUSY;
  claims_[interfaceNumber] = c;
  connection(c).claimed |= 1u << interfaceNumber;
  return 0;
}

IoctlResult VirtualDevice::claim(ConnectionId c, unsigned interfaceNumber) {
  Lock lock(mutex_);
  if (!attached_) return IoctlResult::fail(ENODEV);
  // Numbers that do not fit the 32-bit claim mask are EINVAL, and smaller ones without an
  // interface are ENOENT from useInterface(). So 40 gives EINVAL and 5 gives ENOENT.
  if (interfaceNumber >= 32) return IoctlResult::fail(EINVAL);
  // Explicit claims, including those through disconnectClaim(), use up the refusals of this fault.
  // Claims made implicitly by other requests do not.
  if (claimRefusals_.refuse()) return IoctlResult::fail(EBUSY);
  const int error = useInterface(c, interfaceNumber);
  return error ? IoctlResult::fail(error) : IoctlResult::ok();
}

IoctlResult VirtualDevice::getDriver(unsigned interfaceNumber, std::string& name) const {
  Lock lock(mutex_);
  if (!attached_) return IoctlResult::fail(ENODEV);
  if (interfaceNumber >= interfaceCount()) return IoctlResult::fail(EINVAL);
  // An interface is either claimed by a client or bound to the driver, since useInterface() and
  // connectDriver() each refuse when the other holds it. With neither, the answer is ENODATA.
  if (claims_[interfaceNumber] != nullptr) {
    name = "usbfs";
  } else if (driverBound_[interfaceNumber]) {
    name = kKernelDriverName;
  } else {
    return IoctlResult::fail(ENODATA);
  }
  return IoctlResult::ok();
}

IoctlResult VirtualDevice::disconnectDriver(unsigned interfaceNumber) {
  Lock lock(mutex_);
  if (!attached_) return IoctlResult::fail(ENODEV);
  if (interfaceNumber >= interfaceCount()) return IoctlResult::fail(EINVAL);
  if (!driverBound_[interfaceNumber]) return IoctlResult::fail(ENODATA);
  driverBound_[interfaceNumber] = false;
  ++driverUnbinds_;
  return IoctlResult::ok();
}

IoctlResult VirtualDevice::connectDriver(unsigned interfaceNumber) {
  Lock lock(mutex_);
  if (!attached_) return IoctlResult::fail(ENODEV);
  if (interfaceNumber >= interfaceCount()) return IoctlResult::fail(EINVAL);
  // Counted before the checks below, so the statistics include requests that end in EBUSY or find
  // no driver.
  ++driverConnectRequests_;
  if (claims_[interfaceNumber] != nullptr || driverBound_[interfaceNumber])
    return IoctlResult::fail(EBUSY);
  if (!driverExists_[interfaceNumber]) return IoctlResult{0, 0};  // no driver takes it
  driverBound_[interfaceNumber] = true;
  ++driverBinds_;
  // The result is the number of drivers that took the interface, here 1, as opposed to 0 above.
  return IoctlResult{1, 0};
}

IoctlResult VirtualDevice::disconnectClaim(ConnectionId c, unsigned interfaceNumber, unsigned flags,
                                           const std::string& driver) {
  {
    Lock lock(mutex_);
    if (!attached_) return IoctlResult::fail(ENODEV);
    if (interfaceNumber >= interfaceCount()) return IoctlResult::fail(EINVAL);
    if (driverBound_[interfaceNumber]) {
      const bool named = driver == kKernelDriverName;
      // The flags can protect the bound driver. With IF_DRIVER and a name other than the bound
      // driver's, or EXCEPT_DRIVER and exactly its name, the driver stays and the claim below then
      // fails with EBUSY.
      const bool keep = ((flags & USBDEVFS_DISCONNECT_CLAIM_IF_DRIVER) && !named) ||
                        ((flags & USBDEVFS_DISCONNECT_CLAIM_EXCEPT_DRIVER) && named);
      if (!keep) {
        driverBound_[interfaceNumber] = false;
        ++driverUnbinds_;
      }
    }
  }
  // claim() takes the mutex itself, so the block above has to end first. It repeats the attachment
  // and ownership checks, which covers changes made in between.
  return claim(c, interfaceNumber);
}

IoctlResult VirtualDevice::release(ConnectionId c, unsigned interfaceNumber) {
  Lock lock(mutex_);
  if (!attached_) return IoctlResult::fail(ENODEV);
  if (interfaceNumber >= claims_.size() || claims_[interfaceNumber] != c) return IoctlResult::fail(EINVAL);
  claims_[interfaceNumber] = nullptr;
  connection(c).claimed &= ~(1u << interfaceNumber);
  // Like the kernel, a released interface goes back to alternate setting 0.
  if (function_.alternate(static_cast<uint8_t>(interfaceNumber)) != 0) {
    // URBs still queued for the video endpoint end with -ESHUTDOWN before the setting changes, so
    // a later stream cannot fill them.
    flushStreamEndpoint();
    applyStreamChange(function_.setInterface(static_cast<uint8_t>(interfaceNumber), 0).value_or(StreamChange::None));
    updateReadiness();
  }
  return IoctlResult::ok();
}

// Tells the ioctl front how long to hold a SETINTERFACE, or nullopt to answer it now. A detached
// camera is not held, so its ENODEV goes out at once.
std::optional<std::chrono::milliseconds> VirtualDevice::holdSetInterface() {
  Lock lock(mutex_);
  if (!stallSetInterface_ || !attached_) return std::nullopt;
  const auto duration = stallSetInterface_->duration;
  // A count of 2 holds two requests and then removes the fault, while a count of 0 holds until
  // clearFault(). The duration is copied above because reset() destroys it.
  if (setInterfaceStallsLeft_ > 0 && --setInterfaceStallsLeft_ == 0) stallSetInterface_.reset();
  ++setInterfacesHeld_;
  return duration;
}

IoctlResult VirtualDevice::setInterface(ConnectionId c, unsigned interfaceNumber, unsigned alternate) {
  Lock lock(mutex_);
  if (!attached_) return IoctlResult::fail(ENODEV);
  if (const int error = useInterface(c, interfaceNumber)) return IoctlResult::fail(error);
  // Checked before the cast to uint8_t, which would turn 256 into setting 0.
  if (alternate > 0xFF) return IoctlResult::fail(EINVAL);
  const auto change = function_.setInterface(static_cast<uint8_t>(interfaceNumber), static_cast<uint8_t>(alternate));
  if (!change) return IoctlResult::fail(EINVAL);
  // The kernel disables the endpoints of the old setting: their URBs end.
  if (interfaceNumber == kStreamingInterface) flushStreamEndpoint();
  applyStreamChange(*change);
  updateReadiness();
  return IoctlResult::ok();
}

IoctlResult VirtualDevice::clearHalt(ConnectionId c, unsigned endpoint) {
  Lock lock(mutex_);
  if (!attached_) return IoctlResult::fail(ENODEV);
  // Endpoint 0 passes without a claim, in either direction. Other addresses besides the video and
  // status endpoints are refused with ENOENT.
  endpoint &= 0xFF;
  if (endpoint == kVideoEndpoint || endpoint == kStatusEndpoint) {
    if (const int error = useInterface(c, endpoint == kVideoEndpoint ? kStreamingInterface : kControlInterface))
      return IoctlResult::fail(error);
  } else if ((endpoint & 0x7F) != 0) {
    return IoctlResult::fail(ENOENT);
  }
  applyStreamChange(function_.clearHalt(static_cast<uint8_t>(endpoint)));
  return IoctlResult::ok();
}

// Takes the URB over. On an error it is destroyed and will not show up in reap(); on success it
// ends up in a queue or directly among the finished ones.
IoctlResult VirtualDevice::submit(ConnectionId c, std::unique_ptr<Urb> urb, std::span<const uint8_t> controlBuffer) {
  Lock lock(mutex_);
  if (!attached_) return IoctlResult::fail(ENODEV);
  Connection& conn = connection(c);
  const Clock::time_point now = Clock::now();
  switch (urb->kind) {
    case UrbKind::Control: {
      const SetupPacket setup = SetupPacket::parse(controlBuffer.first<8>());
      // Recipient 1 is an interface, whose number is the low byte of the index. Such requests
      // claim that interface implicitly, so they fail while the kernel driver has it.
      if (setup.recipient() == 1) {
        if (const int error = useInterface(c, setup.index & 0xFF)) return IoctlResult::fail(error);
      }
      if (const auto hold = holdFor(setup)) {
        urb->request.assign(controlBuffer.begin(), controlBuffer.end());
        // A duration of zero leaves due unset. Such a request waits until clearFault(), a discard
        // or an unplug ends it, and it has no effect on the camera before it is released.
        if (hold->count() > 0) urb->due = now + *hold;
        conn.heldControls.push_back(std::move(urb));
        wake_.notify_all();
        break;
      }
      conn.complete(completeControl(std::move(urb), controlBuffer));
      break;
    }
    case UrbKind::Bulk:
    case UrbKind::Isochronous: {
      if (urb->endpoint != kVideoEndpoint) return IoctlResult::fail(ENOENT);
      if ((urb->kind == UrbKind::Isochronous) != function_.isochronous()) return IoctlResult::fail(EINVAL);
      if (const int error = useInterface(c, kStreamingInterface)) return IoctlResult::fail(error);
      if (!function_.endpointActive(kVideoEndpoint)) return IoctlResult::fail(ENOENT);
      // Placed after the other checks, so that a URB which would fail anyway does not use up one
      // of the refusals.
      if (streamUrbRefusals_.refuse()) return IoctlResult::fail(ENOSPC);
      if (urb->kind == UrbKind::Isochronous) {
        const bool busIdle = std::none_of(conn.stream.begin(), conn.stream.end(),
                                          [](const auto& u) { return u->kind == UrbKind::Isochronous; });
        // Queued isochronous URBs occupy the bus one after another, one microframe per packet. Two
        // URBs of 32 packets submitted together at 0 ms are due at 4 ms and 8 ms. With none of
        // this client's queued, the slot starts now.
        const Clock::time_point start = busIdle ? now : std::max(now, isoBusFree_);
        isoBusFree_ = start + kMicroframe * urb->packetLengths.size();
        urb->due = isoBusFree_;
        conn.stream.push_back(std::move(urb));
        wake_.notify_all();
      } else {
        conn.stream.push_back(std::move(urb));
        // Data of a frame that is already waiting can fill the URB right here, without a turn of
        // the device thread.
        pumpBulk(now);
      }
      break;
    }
    case UrbKind::Interrupt: {
      if (urb->endpoint != kStatusEndpoint || !function_.endpointActive(kStatusEndpoint))
        return IoctlResult::fail(ENOENT);
      if (const int error = useInterface(c, kControlInterface)) return IoctlResult::fail(error);
      conn.status.push_back(std::move(urb));
      // Button events queued while no URB was waiting go out immediately.
      deliverStatusEvents();
      break;
    }
  }
  updateReadiness();
  return IoctlResult::ok();
}

// Does not check for detachment first: finished URBs can be drained after an unplug, and ENODEV
// comes once the queue is empty. While attached, an empty queue gives EAGAIN.
std::unique_ptr<Urb> VirtualDevice::reap(ConnectionId c, int& error) {
  Lock lock(mutex_);
  Connection& conn = connection(c);
  if (conn.done.empty()) {
    error = attached_ ? EAGAIN : ENODEV;
    updateReadiness();
    return nullptr;
  }
  std::unique_ptr<Urb> urb = std::move(conn.done.front());
  conn.done.pop_front();
  updateReadiness();
  error = 0;
  return urb;
}

IoctlResult VirtualDevice::discard(ConnectionId c, unsigned long clientAddress) {
  Lock lock(mutex_);
  if (!attached_) return IoctlResult::fail(ENODEV);
  Connection& conn = connection(c);
  // Looks among the URBs in flight. One that has already finished is in the done queue, so
  // discarding it gives EINVAL and the client still has to reap it.
  std::unique_ptr<Urb> urb = conn.take(clientAddress);
  if (!urb) return IoctlResult::fail(EINVAL);
  // Bytes a bulk transfer received before it was cancelled stay with it.
  urb->status = -ECONNRESET;
  urb->actualLength = urb->kind == UrbKind::Bulk ? urb->in.size() : 0;
  if (urb->kind != UrbKind::Bulk) urb->in.clear();
  std::fill(urb->packetActual.begin(), urb->packetActual.end(), 0);
  conn.complete(std::move(urb));
  updateReadiness();
  return IoctlResult::ok();
}

// Undoes what a vanished client left behind. Without this its claims would keep answering EBUSY to
// others and its unread URBs would hold the FIFO ready.
void VirtualDevice::connectionClosed(ConnectionId c) {
  Lock lock(mutex_);
  const auto it = connections_.find(c);
  if (it == connections_.end()) return;
  for (size_t i = 0; i < claims_.size(); ++i) {
    if (claims_[i] != c) continue;
    claims_[i] = nullptr;
    // The interface is released: back to alternate setting 0, and a bulk
    // camera stops too since nobody is left to read it.
    if (i == kStreamingInterface) {
      if (function_.alternate(kStreamingInterface) != 0)
        applyStreamChange(function_.setInterface(kStreamingInterface, 0).value_or(StreamChange::None));
      applyStreamChange(function_.clearHalt(kVideoEndpoint));
    }
  }
  connections_.erase(it);
  updateReadiness();
}

// Runs a control request against the camera function and stores the outcome in the URB. The buffer
// must hold at least the 8-byte setup packet, which the checks in the ioctl front ensure.
std::unique_ptr<Urb> VirtualDevice::completeControl(std::unique_ptr<Urb> urb, std::span<const uint8_t> buffer) {
  const SetupPacket setup = SetupPacket::parse(buffer.first<8>());
  const std::span<const uint8_t> out =
      setup.isIn() ? std::span<const uint8_t>() : buffer.subspan(8, std::min<size_t>(setup.length, buffer.size() - 8));
  ControlOutcome outcome = function_.control(setup, out);
  if (outcome.stall) {
    urb->status = -EPIPE;
    urb->actualLength = 0;
  } else if (setup.isIn()) {
    urb->status = 0;
    urb->actualLength = outcome.data.size();
    urb->in = std::move(outcome.data);
    // The client's buffer begins with the setup packet, so received data goes after it.
    // actualLength counts the data alone.
    urb->inOffset = 8;
  } else {
    urb->status = 0;
    urb->actualLength = outcome.accepted;
  }
  applyStreamChange(outcome.stream);
  if (outcome.stillTrigger) {
    // The still takes the size in force when it is triggered. An ImageSize with width 0 stands for
    // the stream's own size, as capture() reads it.
    const auto size = function_.stillSize();
    stills_.push_back(size.value_or(ImageSize{}));
  }
  return urb;
}

// Decides whether the fault holds this request and for how long. Match fields that are unset
// accept anything, and those set must all agree.
std::optional<std::chrono::milliseconds> VirtualDevice::holdFor(const SetupPacket& setup) {
  if (!stallControl_) return std::nullopt;
  const ControlMatch& m = stallControl_->match;
  const bool toInterface = setup.recipient() == 1;
  if (m.request && *m.request != setup.request) return std::nullopt;
  if (m.interfaceNumber && (!toInterface || *m.interfaceNumber != (setup.index & 0xFF))) return std::nullopt;
  // For index 0x0301 the interface is 1 and the unit 3. Units are compared for class requests to
  // an interface, because the high byte has that meaning there.
  if (m.unit && (!toInterface || setup.type() != 1 || *m.unit != (setup.index >> 8))) return std::nullopt;
  if (m.selector && *m.selector != (setup.value >> 8)) return std::nullopt;
  const auto duration = stallControl_->duration;
  if (stallsLeft_ > 0 && --stallsLeft_ == 0) stallControl_.reset();  // that was the last one to hold
  return duration;
}

void VirtualDevice::applyStreamChange(StreamChange change) {
  if (change == StreamChange::Start) startStream();
  else if (change == StreamChange::Stop) stopStream();
}

void VirtualDevice::startStream() {
  const Clock::time_point now = Clock::now();
  // Replaces a stream that is still running, so a repeated start begins from scratch.
  stream_ = std::make_unique<FrameStream>(function_.params(), function_.noData(), counters_, frameLog_, frameFaults_);
  // The new number makes capture() throw away a frame begun for the previous stream, and lifts the
  // stop that a failed source put on the old number.
  ++streamGeneration_;
  // The reset is left to capture(), since the device thread may be using source_ at this moment
  // with the mutex released.
  resetSourceCursor_ = true;
  nextCapture_ = now;
  unplugRequested_ = false;
  wake_.notify_all();
}

void VirtualDevice::stopStream() {
  if (!stream_) return;
  stream_.reset();
  ++streamGeneration_;
  wake_.notify_all();
}

// Ends the queued video URBs of the connected clients with -ESHUTDOWN, in their order. Bulk URBs
// keep the bytes they already received; isochronous ones report none.
void VirtualDevice::flushStreamEndpoint() {
  for (auto& [id, conn] : connections_) {
    while (!conn.stream.empty()) {
      std::unique_ptr<Urb> urb = std::move(conn.stream.front());
      conn.stream.pop_front();
      urb->status = -ESHUTDOWN;
      urb->actualLength = urb->kind == UrbKind::Bulk ? urb->in.size() : 0;
      std::fill(urb->packetActual.begin(), urb->packetActual.end(), 0);
      if (urb->kind != UrbKind::Bulk) urb->in.clear();
      conn.complete(std::move(urb));
    }
  }
}

Connection* VirtualDevice::streamOwner() {
  const ConnectionId owner = claims_[kStreamingInterface];
  if (!owner) return nullptr;
  const auto it = connections_.find(owner);
  return it == connections_.end() ? nullptr : &it->second;
}

// Moves stream data into the owner's bulk URBs until the stream cannot finish the next one. That
// URB stays at the front with the bytes it has and is continued on a later call, so the order of
// the data is kept.
void VirtualDevice::pumpBulk(Clock::time_point now) {
  if (!stream_ || neverComplete_ || function_.isochronous()) return;
  Connection* conn = streamOwner();
  if (!conn) return;
  while (!conn->stream.empty()) {
    Urb& urb = *conn->stream.front();
    if (!stream_->fillBulk(urb.in, urb.bufferLength, micros(now))) break;
    urb.actualLength = urb.in.size();
    urb.status = 0;
    conn->complete(std::move(conn->stream.front()));
    conn->stream.pop_front();
  }
  // The device thread may be asleep without a deadline, waiting for room for the next frame or for
  // an unplug to become due, so both need a wake-up.
  if (!stream_->hasPendingFrame() || stream_->unplugDue()) wake_.notify_all();
}

void VirtualDevice::completeIsoDue(Clock::time_point now) {
  if (neverComplete_ || !function_.isochronous()) return;
  const size_t capacity = function_.isoCapacity();
  for (auto& [id, conn] : connections_) {
    // Checking the front is enough, because due times within a connection rise in queue order.
    while (!conn.stream.empty() && conn.stream.front()->due && *conn.stream.front()->due <= now) {
      std::unique_ptr<Urb> urb = std::move(conn.stream.front());
      conn.stream.pop_front();
      size_t total = 0, offset = 0, end = 0;
      // Starts with zeros so that gaps behind short packets do not hold stale bytes.
      urb->in.assign(urb->bufferLength, 0);
      urb->packetActual.assign(urb->packetLengths.size(), 0);
      for (size_t i = 0; i < urb->packetLengths.size(); ++i) {
        // Cannot underflow, since submission checked that the packet lengths add up to no more
        // than the buffer.
        const size_t room = std::min<size_t>({urb->packetLengths[i], capacity, urb->bufferLength - offset});
        if (stream_ && room > 0) {
          const size_t n = stream_->readIsoPacket(urb->in.data() + offset, room, micros(now));
          urb->packetActual[i] = static_cast<uint32_t>(n);
          total += n;
          if (n > 0) end = offset + n;
        }
        // Packets begin at the sum of the requested lengths, not the received ones. Three of 512
        // bytes that receive 100, 0 and 50 start at 0, 512 and 1024, giving a total of 150 and a
        // copy that ends at 1074.
        offset += urb->packetLengths[i];
      }
      urb->in.resize(end);
      urb->actualLength = total;
      urb->status = 0;
      conn.complete(std::move(urb));
    }
  }
}

// Runs the held requests that have come due, or with `all` also those without a time. The camera
// acts on them now, so a stream started by one starts at its release.
void VirtualDevice::releaseHeldControls(Clock::time_point now, bool all) {
  for (auto& [id, conn] : connections_) {
    for (auto it = conn.heldControls.begin(); it != conn.heldControls.end();) {
      if (all || ((*it)->due && *(*it)->due <= now)) {
        std::unique_ptr<Urb> urb = std::move(*it);
        it = conn.heldControls.erase(it);
        // Moved out first, because completeControl() takes the URB over and reads this buffer
        // while doing so.
        const std::vector<uint8_t> request = std::move(urb->request);
        conn.complete(completeControl(std::move(urb), request));
      } else {
        ++it;
      }
    }
  }
}

// Pairs waiting events with waiting interrupt URBs, oldest first. An event goes to a single URB,
// cut to its buffer if that is shorter, and leftover events wait for the next submission.
void VirtualDevice::deliverStatusEvents() {
  for (auto& [id, conn] : connections_) {
    while (!statusEvents_.empty() && !conn.status.empty()) {
      std::unique_ptr<Urb> urb = std::move(conn.status.front());
      conn.status.pop_front();
      const auto& event = statusEvents_.front();
      urb->in.assign(event.begin(), event.begin() + std::min<size_t>(event.size(), urb->bufferLength));
      urb->actualLength = urb->in.size();
      urb->status = 0;
      statusEvents_.pop_front();
      conn.complete(std::move(urb));
    }
  }
}

bool VirtualDevice::wantsCapture(Clock::time_point now) const {
  // After the source failed, no more frames are tried until the next stream start or stop changes
  // the generation. This avoids repeating the same error in a loop.
  if (!stream_ || !attached_ || function_.noData() || failedGeneration_ == streamGeneration_) return false;
  if (spec().pacing == Pacing::AsFastAsPossible) return !stream_->hasPendingFrame() && !stream_->unplugDue();
  return now >= nextCapture_;
}

uint64_t VirtualDevice::micros(Clock::time_point t) const {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(t - epoch_).count());
}

// One FIFO serves the whole device, so it is ready if any client has a finished URB. A client
// without one may wake too and gets EAGAIN. After an unplug it stays ready so that waiting clients
// notice.
void VirtualDevice::updateReadiness() {
  if (!fifo_) return;
  bool ready = !attached_;
  for (const auto& [id, conn] : connections_) ready = ready || !conn.done.empty();
  fifo_->set(ready);
}

// Makes one frame and pushes it into the stream. The mutex is held on entry and on return but
// released while the source works, so the caller must read the state again afterwards.
void VirtualDevice::capture(Lock& lock, Clock::time_point now) {
  const StreamParams params = stream_->params();
  FrameRequest request;
  request.format = params.format;
  request.width = params.width;
  request.height = params.height;
  if (!stills_.empty()) {
    request.still = true;
    if (stills_.front().width != 0) {
      request.width = stills_.front().width;
      request.height = stills_.front().height;
    }
    stills_.pop_front();
  }
  request.counter = ++framesCaptured_;
  Clock::time_point captureTime = now;
  if (spec().pacing == Pacing::FrameInterval) {
    // Uses the planned time instead of the moment the thread woke, which keeps timestamps evenly
    // spaced.
    captureTime = nextCapture_;
    // Converts units of 100 ns to microseconds. At least 1 is needed, or the schedule would stand
    // still.
    const auto interval = std::chrono::microseconds(std::max<uint32_t>(1, params.frameInterval / 10));
    nextCapture_ += interval;
    // With a 33 ms interval, a frame planned for 0 ms but made at 100 ms moves the plan to 33 ms.
    // That is more than one interval behind, so the next frame is set for 133 ms instead of
    // sending a burst.
    if (nextCapture_ + interval < now) nextCapture_ = now + interval;  // far behind: skip ahead
  }
  const uint32_t generation = streamGeneration_;
  const bool resetCursor = std::exchange(resetSourceCursor_, false);

  // Clients can go on submitting and reaping while the frame is made. From here stream_ may be
  // replaced or gone, so the params were copied and the generation noted beforehand.
  lock.unlock();
  std::optional<SourceFrame> frame;
  try {
    if (resetCursor) source_.resetCursor();
    frame = source_.next(request);
  } catch (const std::exception& e) {
    spdlog::error("camera {}: cannot make a {}x{} frame: {}", name_, request.width, request.height, e.what());
  }
  lock.lock();

  if (!stream_ || generation != streamGeneration_) return;
  if (!frame) {
    failedGeneration_ = generation;
    return;
  }
  CapturedFrame captured;
  captured.source = std::move(*frame);
  captured.width = request.width;
  captured.height = request.height;
  captured.still = request.still;
  captured.captureMicros = micros(captureTime);
  stream_->push(std::move(captured));
  // Bulk URBs may already be waiting for this frame. For an isochronous camera this does nothing.
  pumpBulk(Clock::now());
}

void VirtualDevice::deviceThreadFunc() {
  Lock lock(mutex_);
  while (!stopThread_) {
    const Clock::time_point now = Clock::now();
    releaseHeldControls(now, false);
    completeIsoDue(now);
    if (stream_ && stream_->unplugDue() && !unplugRequested_) {
      // Set before the mutex is released, so the callback runs once per stream start.
      unplugRequested_ = true;
      // The callback may call into this object, which would block on the mutex if it were still
      // held here.
      lock.unlock();
      unplugDue_();
      lock.lock();
      // State may have changed while unlocked, so the loop starts over with a fresh time.
      continue;
    }
    if (wantsCapture(now)) {
      capture(lock, now);
      updateReadiness();
      continue;
    }
    updateReadiness();

    // The thread sleeps until the earliest event it has to act on. A time may be added here only
    // if the steps above would handle it, or the loop would wake at once again and again: overdue
    // isochronous URBs are left out while the never-complete fault is set.
    std::optional<Clock::time_point> deadline;
    const auto earliest = [&](Clock::time_point t) { deadline = deadline ? std::min(*deadline, t) : t; };
    if (stream_ && attached_ && !function_.noData() && spec().pacing == Pacing::FrameInterval &&
        failedGeneration_ != streamGeneration_)
      earliest(nextCapture_);
    for (const auto& [id, conn] : connections_) {
      for (const auto& urb : conn.heldControls)
        if (urb->due) earliest(*urb->due);
      if (!neverComplete_ && !conn.stream.empty() && conn.stream.front()->due) earliest(*conn.stream.front()->due);
    }
    // Without a deadline, the thread relies on a notification from the code that changes the
    // state.
    if (deadline) wake_.wait_until(lock, *deadline);
    else wake_.wait(lock);
  }
}

void VirtualDevice::setButton(bool pressed) {
  Lock lock(mutex_);
  function_.setButton(pressed);
  if (spec().statusEndpoint) {
    if (statusEvents_.size() >= kMaxStatusEvents) statusEvents_.pop_front();
    // VideoStreaming interface status: button press event.
    statusEvents_.push_back({0x02, kStreamingInterface, 0x00, static_cast<uint8_t>(pressed ? 1 : 0)});
    deliverStatusEvents();
    updateReadiness();
  }
}

// Queues stills in the size negotiated at this moment, or in the stream's size if there is none.
// They are used up one per captured frame.
void VirtualDevice::requestStills(uint32_t count) {
  Lock lock(mutex_);
  const ImageSize size = function_.stillSize().value_or(ImageSize{});
  for (uint32_t i = 0; i < count; ++i) stills_.push_back(size);
}

void VirtualDevice::requestStillPair() {
  Lock lock(mutex_);
  stills_.push_back(function_.stillSize().value_or(ImageSize{}));
  stills_.push_back(ImageSize{});  // the stream's own size
}

void VirtualDevice::setFault(const Fault& fault) {
  Lock lock(mutex_);
  switch (fault.kind) {
    case FaultKind::RefuseCommit: function_.setRefuseCommit(true); break;
    case FaultKind::FailStreamStarts: function_.setFailedStarts(fault.count, fault.startFailure); break;
    case FaultKind::StallControl:
      // A new stall fault replaces the earlier one together with its remaining count. Requests
      // already held keep their own due time.
      stallControl_ = fault;
      stallsLeft_ = fault.count;
      break;
    case FaultKind::NeverCompleteUrbs: neverComplete_ = true; break;
    case FaultKind::RefuseNegotiation:
      function_.setRefusedNegotiation(fault.passing, fault.count);
      break;
    case FaultKind::RefuseStreamUrbs: streamUrbRefusals_.set(fault.passing, fault.count); break;
    case FaultKind::RefuseClaim: claimRefusals_.set(fault.passing, fault.count); break;
    case FaultKind::StallSetInterface:
      stallSetInterface_ = fault;
      setInterfaceStallsLeft_ = fault.count;
      break;
    default: frameFaults_.set(fault); break;
  }
  // Faults can change what the device thread should wait for, so it works out its deadline again.
  wake_.notify_all();
}

// Clears one kind of fault, or all of them when no kind is given.
void VirtualDevice::clearFault(std::optional<FaultKind> kind) {
  Lock lock(mutex_);
  const auto clears = [&](FaultKind k) { return !kind || *kind == k; };
  if (clears(FaultKind::RefuseCommit)) function_.setRefuseCommit(false);
  if (clears(FaultKind::FailStreamStarts)) function_.setFailedStarts(0, StartFailure::Stall);
  if (clears(FaultKind::StallControl)) {
    stallControl_.reset();
    // The fault is removed first, then the requests it held are run, including those without a
    // time.
    releaseHeldControls(Clock::now(), true);
  }
  if (clears(FaultKind::RefuseNegotiation)) function_.clearRefusedNegotiation();
  if (clears(FaultKind::RefuseStreamUrbs)) streamUrbRefusals_.clear();
  if (clears(FaultKind::RefuseClaim)) claimRefusals_.clear();
  // SETINTERFACE ioctls already held are not answered early; their timers in the ioctl front keep
  // running.
  if (clears(FaultKind::StallSetInterface)) stallSetInterface_.reset();
  if (clears(FaultKind::NeverCompleteUrbs) && neverComplete_) {
    neverComplete_ = false;
    // Bulk URBs that piled up are filled here. Overdue isochronous ones are left to the device
    // thread, which is woken below.
    pumpBulk(Clock::now());
  }
  if (kind) frameFaults_.clear(*kind);
  else frameFaults_.clearAll();
  updateReadiness();
  wake_.notify_all();
}

CameraStats VirtualDevice::stats() const {
  Lock lock(mutex_);
  CameraStats s;
  s.attached = attached_;
  s.streaming = stream_ != nullptr;
  s.alternateSetting = function_.alternate(kStreamingInterface);
  const StreamParams& p = function_.params();
  // Width 0 means no format is in force, so the indices are reported as 0 instead of leftovers.
  s.formatIndex = p.width ? p.formatIndex : 0;
  s.frameIndex = p.width ? p.frameIndex : 0;
  s.frameInterval = p.frameInterval;
  s.maxPayload = p.maxPayload;
  s.maxVideoFrameSize = p.maxVideoFrameSize;
  s.streamStarts = function_.streamStarts();
  s.connections = static_cast<uint32_t>(connections_.size());
  for (const auto& [id, conn] : connections_) {
    // inFlight() includes held control requests, so these appear in both counts.
    s.urbsInFlight += static_cast<uint32_t>(conn.inFlight());
    s.controlsHeld += static_cast<uint32_t>(conn.heldControls.size());
  }
  s.setInterfacesHeld = setInterfacesHeld_;
  s.framesSent = counters_.framesSent;
  s.stillFramesSent = counters_.stillFramesSent;
  s.framesDropped = counters_.framesDropped;
  s.payloadsSent = counters_.payloadsSent;
  s.bytesSent = counters_.bytesSent;
  for (size_t i = 0; i < driverBound_.size(); ++i) {
    // Bit i stands for interface i: a driver bound to interfaces 0 and 1 gives 3.
    if (driverBound_[i]) s.kernelDriverBound |= 1u << i;
  }
  s.driverUnbinds = driverUnbinds_;
  s.driverBinds = driverBinds_;
  s.driverConnectRequests = driverConnectRequests_;
  return s;
}

// Copying and clearing happen under one lock, so no record can slip in between and be lost.
std::vector<SetCurRecord> VirtualDevice::setCurLog(bool clear) {
  Lock lock(mutex_);
  std::vector<SetCurRecord> entries = function_.setCurLog().entries();
  if (clear) function_.clearSetCurLog();
  return entries;
}

// Like setCurLog(), copies and clears in one step so that successive calls neither lose nor repeat
// a frame.
std::vector<FrameRecord> VirtualDevice::frameLog(bool clear) {
  Lock lock(mutex_);
  std::vector<FrameRecord> entries(frameLog_.entries().begin(), frameLog_.entries().end());
  if (clear) frameLog_.clear();
  return entries;
}

}  // namespace ovtest::vcam
