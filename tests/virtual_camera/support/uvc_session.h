// Test helpers: a camera opened with libuvc on a libusb context the test
// drives itself, and a reader that streams with plain libusb transfers and
// rebuilds frames from the UVC payloads.
#pragma once

#include <libusb-1.0/libusb.h>
#include <libuvc/libuvc.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace vcamtest {

class UsbContext {
 public:
  UsbContext();
  ~UsbContext();
  UsbContext(const UsbContext&) = delete;
  UsbContext& operator=(const UsbContext&) = delete;
  libusb_context* get() const { return ctx_; }
  // Runs libusb events for up to `slice`.
  void handleEvents(std::chrono::milliseconds slice = std::chrono::milliseconds(20));

 private:
  libusb_context* ctx_ = nullptr;
};

// libuvc on a libusb context of the test (no libuvc event thread).
class UvcSession {
 public:
  // Opens the camera with that vendor and product (0 = any), retrying for a
  // moment: libusb learns of a new device from its own udev thread.
  explicit UvcSession(uint16_t vendor, uint16_t product = 0, const char* serial = nullptr);
  ~UvcSession();
  UvcSession(const UvcSession&) = delete;
  UvcSession& operator=(const UvcSession&) = delete;

  UsbContext& usb() { return usb_; }
  uvc_device_handle_t* handle() const { return devh_; }
  libusb_device_handle* usbHandle() const { return uvc_get_libusb_handle(devh_); }
  // uvc_get_stream_ctrl_format_size; throws on failure.
  uvc_stream_ctrl_t negotiate(uvc_frame_format format, int width, int height, int fps);

 private:
  UsbContext usb_;
  uvc_context_t* ctx_ = nullptr;
  uvc_device_t* dev_ = nullptr;
  uvc_device_handle_t* devh_ = nullptr;
};

struct StreamSetup {
  bool isochronous = false;
  uint32_t maxPayload = 0;
  int alternate = 0;
};

// Alternate setting with the smallest isochronous packets that carry
// `maxPayload` bytes per microframe, as a host picks it.
int chooseAlternate(libusb_device_handle* handle, uint8_t interfaceNumber, uint32_t maxPayload);

// Commits with libuvc (uvc_stream_open_ctrl: VS_COMMIT and claim) and, for an
// isochronous camera, selects the alternate setting.
class LibuvcStream {
 public:
  LibuvcStream(UvcSession& session, uvc_stream_ctrl_t& ctrl);
  ~LibuvcStream();
  LibuvcStream(const LibuvcStream&) = delete;
  LibuvcStream& operator=(const LibuvcStream&) = delete;
  const StreamSetup& setup() const { return setup_; }

 private:
  uvc_stream_handle_t* stream_ = nullptr;
  StreamSetup setup_;
};

struct ReceivedFrame {
  std::vector<uint8_t> bytes;
  uint8_t fid = 0;
  bool endOfFrame = false;
  bool still = false;
  bool error = false;
  uint32_t pts = 0;
  int payloads = 0;
};

class PayloadReader {
 public:
  struct Options {
    int transfers = 8;
    size_t transferSize = 0;  // bulk; 0 = dwMaxPayloadTransferSize
    int isoPackets = 32;
    unsigned timeoutMs = 0;
  };

  PayloadReader(UsbContext& usb, libusb_device_handle* handle, StreamSetup setup, Options options);
  ~PayloadReader();
  PayloadReader(const PayloadReader&) = delete;
  PayloadReader& operator=(const PayloadReader&) = delete;

  void start();
  // Handles events until `done` holds; false on timeout.
  bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);
  // Cancels every transfer and handles events until all have returned;
  // the time that took, or nullopt if some did not return within `timeout`.
  std::optional<std::chrono::microseconds> cancelAll(std::chrono::milliseconds timeout);

  const std::vector<ReceivedFrame>& frames() const { return frames_; }
  size_t active() const { return active_; }
  size_t payloads() const { return payloads_; }
  size_t badPayloads() const { return badPayloads_; }
  int statusCount(libusb_transfer_status status) const;
  // Transfers that came back fine but could not be submitted again, by error.
  int resubmitErrors(libusb_error error) const;
  // Transfers that ended because the device was gone: with that status, or
  // refused when submitted again.
  int endedByUnplug() const { return statusCount(LIBUSB_TRANSFER_NO_DEVICE) + resubmitErrors(LIBUSB_ERROR_NO_DEVICE); }

 private:
  static void LIBUSB_CALL onTransfer(libusb_transfer* transfer);
  void completed(libusb_transfer* transfer);
  void bulkData(const uint8_t* data, size_t size, bool shortTransfer);
  void payload(const uint8_t* data, size_t size);
  void endFrame(bool endOfFrame);

  UsbContext& usb_;
  libusb_device_handle* handle_;
  StreamSetup setup_;
  Options options_;
  std::vector<libusb_transfer*> transfers_;
  size_t active_ = 0;
  bool running_ = false;
  std::map<int, int> statuses_;
  std::map<int, int> resubmitErrors_;
  std::vector<uint8_t> bulkPending_;
  std::optional<ReceivedFrame> current_;
  std::vector<ReceivedFrame> frames_;
  size_t payloads_ = 0;
  size_t badPayloads_ = 0;
};

}  // namespace vcamtest
