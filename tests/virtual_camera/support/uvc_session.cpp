/*
 * Opens a camera through libuvc on a libusb context whose events the test handles itself, then
 * streams with its own transfers. A session negotiates a format, LibuvcStream commits it and works
 * out the transfer setup, and PayloadReader submits transfers according to that setup. Completions
 * arrive only while runUntil handles events; each one is cut into payloads, the payloads are
 * joined into frames, and the transfer is submitted again while the reader runs. The session must
 * outlive the stream and the reader, because both use its device handle.
 */
#include "support/uvc_session.h"

#include <algorithm>
#include <thread>

namespace vcamtest {

UsbContext::UsbContext() {
  if (libusb_init(&ctx_) != 0) throw std::runtime_error("libusb_init failed");
}

UsbContext::~UsbContext() { libusb_exit(ctx_); }

void UsbContext::handleEvents(std::chrono::milliseconds slice) {
  // The seconds field stays 0, so the slice has to be shorter than one second; the default 20 ms
  // becomes 20000 microseconds.
  timeval tv{0, static_cast<suseconds_t>(std::chrono::microseconds(slice).count())};
  libusb_handle_events_timeout_completed(ctx_, &tv, nullptr);
}

UvcSession::UvcSession(uint16_t vendor, uint16_t product, const char* serial) {
  if (uvc_init(&ctx_, usb_.get()) != UVC_SUCCESS) throw std::runtime_error("uvc_init failed");
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  uvc_error_t r = UVC_ERROR_NO_DEVICE;
  while ((r = uvc_find_device(ctx_, &dev_, vendor, product, serial)) != UVC_SUCCESS &&
         std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (r != UVC_SUCCESS) {
    // A constructor that throws gets no destructor call, so each failure path releases what was
    // acquired so far. The libusb context is a member and cleans up by itself.
    uvc_exit(ctx_);
    throw std::runtime_error(std::string("uvc_find_device: ") + uvc_strerror(r));
  }
  r = uvc_open(dev_, &devh_);
  if (r != UVC_SUCCESS) {
    uvc_unref_device(dev_);
    uvc_exit(ctx_);
    throw std::runtime_error(std::string("uvc_open: ") + uvc_strerror(r));
  }
}

UvcSession::~UvcSession() {
  // Released in reverse order of creation; the libusb context goes last, as a member, after libuvc
  // has let go of it.
  uvc_close(devh_);
  uvc_unref_device(dev_);
  uvc_exit(ctx_);
}

uvc_stream_ctrl_t UvcSession::negotiate(uvc_frame_format format, int width, int height, int fps) {
  uvc_stream_ctrl_t ctrl{};
  const uvc_error_t r = uvc_get_stream_ctrl_format_size(devh_, &ctrl, format, width, height, fps);
  if (r != UVC_SUCCESS) throw std::runtime_error(std::string("uvc_get_stream_ctrl_format_size: ") + uvc_strerror(r));
  return ctrl;
}

int chooseAlternate(libusb_device_handle* handle, uint8_t interfaceNumber, uint32_t maxPayload) {
  libusb_config_descriptor* config = nullptr;
  if (libusb_get_active_config_descriptor(libusb_get_device(handle), &config) != 0) return -1;
  int best = -1;
  unsigned bestSize = UINT32_MAX;
  for (int i = 0; i < config->bNumInterfaces; ++i) {
    const libusb_interface& iface = config->interface[i];
    for (int a = 0; a < iface.num_altsetting; ++a) {
      const libusb_interface_descriptor& alt = iface.altsetting[a];
      // A setting without endpoints carries no data, like the idle setting 0 of an isochronous
      // interface.
      if (alt.bInterfaceNumber != interfaceNumber || alt.bNumEndpoints == 0) continue;
      const uint16_t raw = alt.endpoint[0].wMaxPacketSize;
      // The low 11 bits are the packet size and the next two the additional transactions per
      // microframe: 0x1400 gives 1024 x (2 + 1) = 3072.
      const unsigned size = (raw & 0x7FF) * (((raw >> 11) & 3) + 1);
      // Keeps the tightest fit. For a payload of 800 and sizes 512, 1024 and 2048 it picks 1024;
      // if none is large enough the result stays -1.
      if (size >= maxPayload && size < bestSize) {
        best = alt.bAlternateSetting;
        bestSize = size;
      }
    }
  }
  libusb_free_config_descriptor(config);
  return best;
}

LibuvcStream::LibuvcStream(UvcSession& session, uvc_stream_ctrl_t& ctrl) {
  const uvc_error_t r = uvc_stream_open_ctrl(session.handle(), &stream_, &ctrl);
  if (r != UVC_SUCCESS) throw std::runtime_error(std::string("uvc_stream_open_ctrl: ") + uvc_strerror(r));
  setup_.maxPayload = ctrl.dwMaxPayloadTransferSize;
  setup_.alternate = chooseAlternate(session.usbHandle(), ctrl.bInterfaceNumber, ctrl.dwMaxPayloadTransferSize);
  libusb_config_descriptor* config = nullptr;
  libusb_get_active_config_descriptor(libusb_get_device(session.usbHandle()), &config);
  for (int i = 0; config && i < config->bNumInterfaces; ++i) {
    const libusb_interface& iface = config->interface[i];
    // An interface with more than one alternate setting is taken as isochronous, one with a single
    // setting as bulk.
    if (iface.altsetting[0].bInterfaceNumber == ctrl.bInterfaceNumber) setup_.isochronous = iface.num_altsetting > 1;
  }
  libusb_free_config_descriptor(config);
  if (setup_.isochronous) {
    if (setup_.alternate < 0 ||
        libusb_set_interface_alt_setting(session.usbHandle(), ctrl.bInterfaceNumber, setup_.alternate) != 0) {
      // The destructor does not run after a throw, so the stream is closed here.
      uvc_stream_close(stream_);
      throw std::runtime_error("cannot select an isochronous alternate setting");
    }
  }
}

LibuvcStream::~LibuvcStream() { uvc_stream_close(stream_); }

PayloadReader::PayloadReader(UsbContext& usb, libusb_device_handle* handle, StreamSetup setup, Options options)
    : usb_(usb), handle_(handle), setup_(setup), options_(options) {
  if (options_.transferSize == 0) options_.transferSize = setup_.maxPayload;
  for (int i = 0; i < options_.transfers; ++i) {
    libusb_transfer* t = libusb_alloc_transfer(setup_.isochronous ? options_.isoPackets : 0);
    // An isochronous buffer has one slot of maxPayload bytes per packet, so 32 packets of 1024
    // bytes need 32768.
    const size_t size = setup_.isochronous ? size_t{setup_.maxPayload} * options_.isoPackets : options_.transferSize;
    auto* buffer = new uint8_t[size];
    if (setup_.isochronous) {
      // The transfer keeps a pointer to this reader for its callback, so the reader must stay at
      // the same address; its copy operations are deleted.
      libusb_fill_iso_transfer(t, handle_, 0x81, buffer, static_cast<int>(size), options_.isoPackets, onTransfer, this,
                               options_.timeoutMs);
      // All packets get the same length, which the simple packet buffer lookup in completed()
      // depends on.
      libusb_set_iso_packet_lengths(t, setup_.maxPayload);
    } else {
      libusb_fill_bulk_transfer(t, handle_, 0x81, buffer, static_cast<int>(size), onTransfer, this, options_.timeoutMs);
    }
    transfers_.push_back(t);
  }
}

PayloadReader::~PayloadReader() {
  // A transfer still in flight must not be freed, as libusb would go on using it and its buffer.
  if (active_ > 0) cancelAll(std::chrono::seconds(5));
  for (libusb_transfer* t : transfers_) {
    delete[] t->buffer;
    libusb_free_transfer(t);
  }
}

void PayloadReader::start() {
  // Set before submitting, so that even the first completion is submitted again.
  running_ = true;
  for (libusb_transfer* t : transfers_) {
    const int r = libusb_submit_transfer(t);
    if (r != 0) throw std::runtime_error(std::string("libusb_submit_transfer: ") + libusb_error_name(r));
    ++active_;
  }
}

bool PayloadReader::runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    // The condition is tested before the deadline, so one that already holds succeeds even with a
    // zero timeout. The wait can exceed the timeout by about one event slice.
    if (std::chrono::steady_clock::now() >= end) return false;
    usb_.handleEvents();
  }
  return true;
}

std::optional<std::chrono::microseconds> PayloadReader::cancelAll(std::chrono::milliseconds timeout) {
  // Cleared first, so that transfers completing during the cancellation are not submitted again.
  running_ = false;
  const auto start = std::chrono::steady_clock::now();
  // The result is ignored because a transfer that has already ended cannot be cancelled, which is
  // fine here.
  for (libusb_transfer* t : transfers_) libusb_cancel_transfer(t);
  if (!runUntil([this] { return active_ == 0; }, timeout)) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
}

int PayloadReader::statusCount(libusb_transfer_status status) const {
  const auto it = statuses_.find(status);
  return it == statuses_.end() ? 0 : it->second;
}

int PayloadReader::resubmitErrors(libusb_error error) const {
  const auto it = resubmitErrors_.find(error);
  return it == resubmitErrors_.end() ? 0 : it->second;
}

void LIBUSB_CALL PayloadReader::onTransfer(libusb_transfer* transfer) {
  static_cast<PayloadReader*>(transfer->user_data)->completed(transfer);
}

void PayloadReader::completed(libusb_transfer* t) {
  ++statuses_[t->status];
  if (t->status == LIBUSB_TRANSFER_COMPLETED) {
    if (setup_.isochronous) {
      // Each isochronous packet is a payload of its own with its own status; failed and empty ones
      // are skipped.
      for (int i = 0; i < t->num_iso_packets; ++i) {
        const libusb_iso_packet_descriptor& p = t->iso_packet_desc[i];
        if (p.status == LIBUSB_TRANSFER_COMPLETED && p.actual_length > 0)
          payload(libusb_get_iso_packet_buffer_simple(t, static_cast<unsigned>(i)), p.actual_length);
      }
    } else {
      bulkData(t->buffer, static_cast<size_t>(t->actual_length),
               static_cast<size_t>(t->actual_length) < options_.transferSize);
    }
    if (running_) {
      const int r = libusb_submit_transfer(t);
      // Back in flight, so active_ stays as it is. All other paths fall through and count the
      // transfer as ended.
      if (r == 0) return;
      ++resubmitErrors_[r];
    }
  }
  --active_;
}

void PayloadReader::bulkData(const uint8_t* data, size_t size, bool shortTransfer) {
  // A payload ends after dwMaxPayloadTransferSize bytes or where a transfer
  // ends short (short or zero-length packet).
  bulkPending_.insert(bulkPending_.end(), data, data + size);
  // With payloads of 32768 and transfers of 4096 bytes, eight full transfers collect here before
  // one payload is passed on.
  while (bulkPending_.size() >= setup_.maxPayload) {
    payload(bulkPending_.data(), setup_.maxPayload);
    bulkPending_.erase(bulkPending_.begin(), bulkPending_.begin() + setup_.maxPayload);
  }
  if (shortTransfer && !bulkPending_.empty()) {
    payload(bulkPending_.data(), bulkPending_.size());
    bulkPending_.clear();
  }
}

void PayloadReader::payload(const uint8_t* data, size_t size) {
  ++payloads_;
  // The first byte is the header length, which must cover at least its two fixed bytes and fit
  // into the payload. The top flag bit marks the end of the header and has to be set.
  if (size < 2 || data[0] < 2 || data[0] > size || !(data[1] & 0x80)) {
    ++badPayloads_;
    return;
  }
  const uint8_t flags = data[1];
  const uint8_t fid = flags & 0x01;
  if (current_ && current_->fid != fid) endFrame(false);  // frame id toggled without end of frame
  if (!current_) {
    current_.emplace();
    current_->fid = fid;
    // The timestamp is little endian in bytes 2 to 5 and is taken from the first payload of a
    // frame only; without one it stays 0. The cast keeps the top byte from being shifted into a
    // sign bit.
    if ((flags & 0x04) && data[0] >= 6) current_->pts = data[2] | data[3] << 8 | data[4] << 16 | uint32_t{data[5]} << 24;
  }
  current_->bytes.insert(current_->bytes.end(), data + data[0], data + size);
  // One flagged payload is enough to mark the whole frame, and the same goes for the error flag.
  current_->still = current_->still || (flags & 0x20);
  current_->error = current_->error || (flags & 0x40);
  ++current_->payloads;
  if (flags & 0x02) endFrame(true);
}

void PayloadReader::endFrame(bool endOfFrame) {
  current_->endOfFrame = endOfFrame;
  frames_.push_back(std::move(*current_));
  // Moving the frame out leaves the optional engaged, so it is reset to let the next payload start
  // a new frame.
  current_.reset();
}

}  // namespace vcamtest
