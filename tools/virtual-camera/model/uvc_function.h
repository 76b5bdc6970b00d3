// The camera as seen through its control pipe: standard requests, the
// VideoControl register table, streaming interface negotiation, alternate
// settings and the faults that concern them. No I/O, no threads.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/camera_spec.h"
#include "common/vcam_types.h"
#include "model/control_registers.h"
#include "model/descriptors.h"
#include "model/request_refusals.h"
#include "model/stream_control.h"
#include "model/usb.h"

namespace ovtest::vcam {

enum class StreamChange : uint8_t { None, Start, Stop };

struct ControlOutcome {
  bool stall = false;
  std::vector<uint8_t> data;  // IN data stage
  size_t accepted = 0;        // OUT data stage bytes taken
  StreamChange stream = StreamChange::None;
  bool stillTrigger = false;  // the host asked for a still image
};

class UvcFunction {
 public:
  UvcFunction(CameraSpec spec, uint32_t mjpegBufferMin, PayloadSizer sizer);
  UvcFunction(const UvcFunction&) = delete;
  UvcFunction& operator=(const UvcFunction&) = delete;

  const CameraSpec& spec() const { return spec_; }
  const DescriptorSet& descriptors() const { return descriptors_; }

  ControlOutcome control(const SetupPacket& setup, std::span<const uint8_t> outData);

  // SET_INTERFACE; nullopt when the interface or alternate setting does not exist.
  std::optional<StreamChange> setInterface(uint8_t interfaceNumber, uint8_t alternate);
  // CLEAR_FEATURE(ENDPOINT_HALT): stops a bulk stream.
  StreamChange clearHalt(uint8_t endpoint);
  uint8_t alternate(uint8_t interfaceNumber) const;

  bool isochronous() const { return spec_.endpoint == EndpointType::Isochronous; }
  // Bytes per microframe of the selected alternate setting (0 for alternate 0).
  size_t isoCapacity() const;
  // Whether a URB on `endpoint` is valid in the current alternate settings.
  bool endpointActive(uint8_t endpoint) const;

  bool streaming() const { return streaming_; }
  bool noData() const { return noData_; }
  const StreamParams& params() const { return params_; }
  uint32_t streamStarts() const { return streamStarts_; }
  std::optional<ImageSize> stillSize() const;

  void setButton(bool pressed);

  void setRefuseCommit(bool refuse) { refuseCommit_ = refuse; }
  void setFailedStarts(uint32_t count, StartFailure how) {
    failStarts_ = count;
    failHow_ = how;
  }
  // Probe and commit SET_CURs stall after `passing` of them (0: all until
  // cleared, see RequestRefusals).
  void setRefusedNegotiation(uint32_t passing, uint32_t count) {
    negotiationRefusals_.set(passing, count);
  }
  void clearRefusedNegotiation() { negotiationRefusals_.clear(); }

  const SetCurLog& setCurLog() const { return setCurLog_; }
  void clearSetCurLog() { setCurLog_.clear(); }
  const ControlRegisterTable& registers() const { return registers_; }

 private:
  ControlOutcome standardRequest(const SetupPacket& setup, std::span<const uint8_t> outData);
  ControlOutcome classRequest(const SetupPacket& setup, std::span<const uint8_t> outData);
  ControlOutcome streamingRequest(const SetupPacket& setup, std::span<const uint8_t> outData);
  StreamChange start();
  StreamChange stop();

  const CameraSpec spec_;
  const DescriptorSet descriptors_;
  ControlRegisterTable registers_;
  StreamControl streamControl_;
  SetCurLog setCurLog_;
  uint8_t configuration_ = 1;
  uint8_t streamingAlternate_ = 0;
  bool committed_ = false;
  bool streaming_ = false;
  bool noData_ = false;
  StreamParams params_;
  uint32_t streamStarts_ = 0;
  bool refuseCommit_ = false;
  uint32_t failStarts_ = 0;
  StartFailure failHow_ = StartFailure::Stall;
  RequestRefusals negotiationRefusals_;
};

}  // namespace ovtest::vcam
