/*
 * Answers control requests for the emulated camera and tracks whether its video stream runs.
 * control() routes each request to the standard or class handler, and class requests go on to the
 * register table or to stream negotiation. Commits, alternate settings and cleared halts meet in
 * start() and stop(), whose result travels back to the caller in ControlOutcome::stream. A commit
 * has to come before an alternate setting can start an isochronous stream, though either may
 * arrive last.
 */
#include "model/uvc_function.h"

#include <algorithm>

namespace ovtest::vcam {

namespace {

ControlOutcome stall() {
  ControlOutcome o;
  o.stall = true;
  return o;
}

// Cuts the reply to what the host asked for: 18 bytes of data with length 8 return 8, with length
// 255 still 18. The minimum keeps resize() from padding short data with zeros.
ControlOutcome inData(std::vector<uint8_t> data, uint16_t length) {
  ControlOutcome o;
  data.resize(std::min<size_t>(data.size(), length));
  o.data = std::move(data);
  return o;
}

}  // namespace

// Members initialize in declaration order, so spec_ is filled first and the later ones must read
// spec_, not the moved-from spec. Descriptors and negotiation get the same mjpegBufferMin.
UvcFunction::UvcFunction(CameraSpec spec, uint32_t mjpegBufferMin, PayloadSizer sizer)
    : spec_(std::move(spec)),
      descriptors_(buildDescriptors(spec_, mjpegBufferMin)),
      registers_(spec_.controls),
      streamControl_(spec_, mjpegBufferMin, std::move(sizer)) {}

ControlOutcome UvcFunction::control(const SetupPacket& setup, std::span<const uint8_t> outData) {
  if (setup.type() == 0) return standardRequest(setup, outData);
  if (setup.type() == 1 && setup.recipient() == 1) return classRequest(setup, outData);
  return stall();
}

ControlOutcome UvcFunction::standardRequest(const SetupPacket& setup, std::span<const uint8_t>) {
  switch (setup.request) {
    case usb::kGetDescriptor: {
      if (setup.requestType != 0x80) return stall();
      const uint8_t type = setup.value >> 8;
      const uint8_t index = setup.value & 0xFF;
      if (type == usb::kDescDevice) return inData(descriptors_.device, setup.length);
      if (type == usb::kDescConfiguration && index == 0) return inData(descriptors_.configuration, setup.length);
      if (type == usb::kDescString) {
        // Looked up by index alone; the language id in setup.index plays no part.
        const auto it = descriptors_.strings.find(index);
        if (it == descriptors_.strings.end()) return stall();
        return inData(it->second, setup.length);
      }
      return stall();
    }
    case usb::kGetStatus: return inData({0, 0}, setup.length);
    case usb::kGetConfiguration: return inData({configuration_}, setup.length);
    case usb::kSetConfiguration:
      if (setup.value > 1) return stall();
      configuration_ = static_cast<uint8_t>(setup.value);
      return {};
    case usb::kGetInterface:
      if (setup.recipient() != 1) return stall();
      return inData({alternate(static_cast<uint8_t>(setup.index))}, setup.length);
    case usb::kSetInterface: {
      if (setup.recipient() != 1) return stall();
      const auto change = setInterface(static_cast<uint8_t>(setup.index), static_cast<uint8_t>(setup.value));
      if (!change) return stall();
      ControlOutcome o;
      o.stream = *change;
      return o;
    }
    case usb::kClearFeature: {
      ControlOutcome o;
      // Feature 0 on an endpoint is ENDPOINT_HALT. Other features are acknowledged without effect.
      if (setup.recipient() == 2 && setup.value == 0) o.stream = clearHalt(static_cast<uint8_t>(setup.index));
      return o;
    }
    // Acknowledged only; no address is kept in this class.
    case usb::kSetAddress: return {};
    default: return stall();
  }
}

ControlOutcome UvcFunction::classRequest(const SetupPacket& setup, std::span<const uint8_t> outData) {
  const uint8_t interfaceNumber = setup.index & 0xFF;
  const uint8_t entity = setup.index >> 8;
  const uint8_t selector = setup.value >> 8;
  // The selector sits in the high byte of value and the low byte must be zero. An index of 0x0200
  // splits into entity 2 on interface 0.
  if ((setup.value & 0xFF) != 0) return stall();
  if (interfaceNumber == kStreamingInterface) {
    if (entity != 0) return stall();
    return streamingRequest(setup, outData);
  }
  if (interfaceNumber != kControlInterface || entity == 0) return stall();
  if (setup.isIn()) {
    auto value = registers_.get(entity, selector, setup.request, setup.length);
    if (!value) return stall();
    return inData(std::move(*value), setup.length);
  }
  if (setup.request != uvc::kSetCur || outData.size() != setup.length) return stall();
  if (!registers_.setCur(entity, selector, outData)) return stall();
  // Logged only after the table took the value, so refused writes leave no entry.
  setCurLog_.record(interfaceNumber, entity, selector, outData);
  ControlOutcome o;
  o.accepted = outData.size();
  return o;
}

ControlOutcome UvcFunction::streamingRequest(const SetupPacket& setup, std::span<const uint8_t> outData) {
  const uint8_t selector = setup.value >> 8;
  if (setup.isIn()) {
    auto value = streamControl_.get(selector, setup.request, setup.length);
    if (!value) return stall();
    return inData(std::move(*value), setup.length);
  }
  if (setup.request != uvc::kSetCur || outData.size() != setup.length) return stall();
  // The selector test comes first so that still-image requests do not use up the refusal count.
  // Reads have already returned above.
  if ((selector == uvc::kVsProbe || selector == uvc::kVsCommit) && negotiationRefusals_.refuse())
    return stall();
  ControlOutcome o;
  o.accepted = outData.size();
  if (selector == uvc::kVsCommit) {
    if (refuseCommit_) return stall();
    // Start failures of the Stall kind are used up here, before commit() runs, so params_ and
    // committed_ keep their old values. The NoData kind is counted in start().
    if (failStarts_ > 0 && failHow_ == StartFailure::Stall) {
      --failStarts_;
      return stall();
    }
    const auto params = streamControl_.commit(outData);
    if (!params) return stall();
    setCurLog_.record(kStreamingInterface, 0, selector, outData);
    params_ = *params;
    // Remembered so that a later setInterface() can start the stream with these parameters.
    committed_ = true;
    // A bulk camera streams from the commit on, an isochronous one once an
    // alternate setting with bandwidth is selected.
    if (!isochronous() || streamingAlternate_ > 0) o.stream = start();
    return o;
  }
  if (selector == uvc::kVsStillTrigger) {
    if (outData.size() != 1) return stall();
    setCurLog_.record(kStreamingInterface, 0, selector, outData);
    // Any single byte is accepted and logged, but only the value 1 asks for an image.
    o.stillTrigger = outData[0] == 1;
    return o;
  }
  if (!streamControl_.set(selector, outData)) return stall();
  setCurLog_.record(kStreamingInterface, 0, selector, outData);
  return o;
}

// Marks the stream as running and counts the start, even when one was already running. With a
// NoData failure pending, the start still succeeds towards the host and only noData_ tells the
// difference; the flag is recomputed at each start.
StreamChange UvcFunction::start() {
  noData_ = false;
  if (failStarts_ > 0 && failHow_ == StartFailure::NoData) {
    --failStarts_;
    noData_ = true;
  }
  streaming_ = true;
  ++streamStarts_;
  return StreamChange::Start;
}

StreamChange UvcFunction::stop() {
  // Reports Stop only for a running stream, so repeated stops yield None.
  if (!streaming_) return StreamChange::None;
  streaming_ = false;
  return StreamChange::Stop;
}

std::optional<StreamChange> UvcFunction::setInterface(uint8_t interfaceNumber, uint8_t alternate) {
  if (interfaceNumber == kControlInterface) {
    if (alternate != 0) return std::nullopt;
    return StreamChange::None;
  }
  if (interfaceNumber == kSecondStreamingInterface && !spec_.secondInterfaceFormats.empty()) {
    if (alternate != 0) return std::nullopt;
    return StreamChange::None;
  }
  if (interfaceNumber != kStreamingInterface) return std::nullopt;
  // Alternate 0 is the idle setting and has no list entry, so three entries allow 0 to 3. This
  // bound also keeps the lookup in isoCapacity() within the list.
  if (alternate > descriptors_.isoAlternates.size()) return std::nullopt;
  streamingAlternate_ = alternate;
  if (alternate == 0) return stop();
  // Without a commit there are no negotiated parameters yet; the alternate is kept and the commit
  // starts the stream instead.
  if (committed_) return start();
  return StreamChange::None;
}

StreamChange UvcFunction::clearHalt(uint8_t endpoint) {
  // A bulk stream has no idle alternate setting to select, so clearing the halt is what ends it.
  // It takes another commit to start again.
  if (endpoint == kVideoEndpoint && !isochronous()) return stop();
  return StreamChange::None;
}

uint8_t UvcFunction::alternate(uint8_t interfaceNumber) const {
  return interfaceNumber == kStreamingInterface ? streamingAlternate_ : 0;
}

size_t UvcFunction::isoCapacity() const {
  if (!isochronous() || streamingAlternate_ == 0) return 0;
  // Alternate 1 is entry 0; alternate 0 returned above, so the subtraction cannot wrap.
  return descriptors_.isoAlternates[streamingAlternate_ - 1];
}

bool UvcFunction::endpointActive(uint8_t endpoint) const {
  if (endpoint == kStatusEndpoint) return spec_.statusEndpoint;
  if (endpoint != kVideoEndpoint) return false;
  return !isochronous() || streamingAlternate_ > 0;
}

std::optional<ImageSize> UvcFunction::stillSize() const { return streamControl_.stillSize(params_.formatIndex); }

// Builds the value from the register's initial bytes, so releasing restores them whatever was
// there before. Does nothing when the camera has no such register, and an initial value shorter
// than two bytes stays unchanged even when pressed.
void UvcFunction::setButton(bool pressed) {
  if (!registers_.contains(kButtonUnit, kButtonSelector)) return;
  std::vector<uint8_t> value = registers_.initial(kButtonUnit, kButtonSelector);
  if (pressed && value.size() >= 2) {
    value[0] = kButtonPressed0;
    value[1] = kButtonPressed1;
  }
  value.resize(std::min<size_t>(value.size(), 2));
  registers_.overwrite(kButtonUnit, kButtonSelector, value);
}

}  // namespace ovtest::vcam
