// URBs as the emulated usbfs keeps them, per client connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include <umockdev.h>

namespace ovtest::vcam {

struct GObjectUnref {
  void operator()(gpointer object) const {
    if (object) g_object_unref(object);
  }
};
using IoctlDataPtr = std::unique_ptr<UMockdevIoctlData, GObjectUnref>;

using Clock = std::chrono::steady_clock;

enum class UrbKind : uint8_t { Control, Bulk, Isochronous, Interrupt };

struct Urb {
  // The client's struct usbdevfs_urb (with its isochronous packet
  // descriptors), read at submission and written back when reaped.
  IoctlDataPtr data;
  UrbKind kind = UrbKind::Control;
  uint8_t endpoint = 0;
  unsigned long clientAddress = 0;
  size_t bufferLength = 0;
  std::vector<uint32_t> packetLengths;  // isochronous

  // Completion, copied into the client when the URB is reaped.
  int status = 0;
  size_t actualLength = 0;
  std::vector<uint8_t> in;  // bytes for the client's buffer at inOffset
  size_t inOffset = 0;
  std::vector<uint32_t> packetActual;  // isochronous: bytes of each packet
  // Held control request (stall fault): its setup packet and OUT data, and
  // when it is released (never without a time). Isochronous: end of its slot.
  std::vector<uint8_t> request;
  std::optional<Clock::time_point> due;
};

class Connection {
 public:
  std::deque<std::unique_ptr<Urb>> stream;        // video endpoint, in order
  std::deque<std::unique_ptr<Urb>> status;        // interrupt endpoint
  std::deque<std::unique_ptr<Urb>> heldControls;  // control requests held by a fault
  std::deque<std::unique_ptr<Urb>> done;          // ready to be reaped
  uint32_t claimed = 0;                           // interface bitmask

  size_t inFlight() const { return stream.size() + status.size() + heldControls.size(); }
  // Removes an in-flight URB by its address in the client.
  std::unique_ptr<Urb> take(unsigned long clientAddress);
  // Completes every URB in flight with `status` (e.g. -ESHUTDOWN on unplug).
  void completeAll(int status);
  void complete(std::unique_ptr<Urb> urb) { done.push_back(std::move(urb)); }
};

}  // namespace ovtest::vcam
