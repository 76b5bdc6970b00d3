/*
 * Turns a client's usbfs ioctls into calls on a VirtualDevice and writes the answers into the
 * client's memory through umockdev. A request enters at the signal handler, which starts watching
 * the client for disconnection, lets a fault postpone the answer, and otherwise dispatches and
 * completes the ioctl at once. A URB makes two trips: submission copies the client's header into a
 * Urb and hands it to the device, and a later reap writes status, lengths and received bytes back.
 * The address of the client object is the connection id throughout, so the device must be told
 * when that client disconnects.
 */
#include "emulator/usbfs_ioctl.h"

#include <sys/ioctl.h>
#include <linux/usb/ch9.h>
#include <linux/usbdevice_fs.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <spdlog/spdlog.h>

#include "model/usb.h"

namespace ovtest::vcam {

namespace {

// USBDEVFS_CAP_REAP_AFTER_DISCONNECT is a promise that VirtualDevice::reap keeps: it hands out
// finished URBs even after an unplug and reports ENODEV once none are left.
constexpr uint32_t kCapabilities = USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_BULK_CONTINUATION |
                                   USBDEVFS_CAP_NO_PACKET_SIZE_LIM | USBDEVFS_CAP_BULK_SCATTER_GATHER |
                                   USBDEVFS_CAP_REAP_AFTER_DISCONNECT;
constexpr int kMaxIsoPackets = 128;
constexpr const char* kWatchedKey = "orvel-vcam-watched";

struct Binding {
  std::shared_ptr<VirtualDevice> device;
};

IoctlDataPtr resolve(UMockdevIoctlData* data, size_t offset, size_t length) {
  return IoctlDataPtr(umockdev_ioctl_data_resolve(data, offset, length, nullptr));
}

// Copies out the struct the ioctl argument points to. The result is nullopt when umockdev cannot
// read it or has fewer bytes than T needs, which callers turn into EFAULT.
template <typename T>
std::optional<T> readArg(UMockdevIoctlData* arg) {
  IoctlDataPtr d = resolve(arg, 0, sizeof(T));
  if (!d || static_cast<size_t>(d->data_len) < sizeof(T)) return std::nullopt;
  T value;
  std::memcpy(&value, d->data, sizeof(T));
  return value;
}

// Checks the client's URB, copies what the device needs into a Urb and passes ownership on. The
// resolved client block moves into urb->data, because reap() writes the results into that same
// block later.
IoctlResult submit(VirtualDevice& device, ConnectionId id, UMockdevIoctlData* arg) {
  IoctlDataPtr data = resolve(arg, 0, sizeof(usbdevfs_urb));
  if (!data) return IoctlResult::fail(EFAULT);
  usbdevfs_urb header;
  std::memcpy(&header, data->data, sizeof header);
  // buffer_length is signed in the kernel's struct, so a negative value has to be refused before
  // the cast to size_t below turns it into a huge length.
  if (header.buffer_length < 0) return IoctlResult::fail(EINVAL);

  if (header.type == USBDEVFS_URB_TYPE_ISO) {
    const int packets = header.number_of_packets;
    if (packets <= 0 || packets > kMaxIsoPackets) return IoctlResult::fail(EINVAL);
    // The packet descriptors follow the URB: read it again with them.
    const unsigned long address = data->client_addr;
    // umockdev expects one pointer to be resolved with one length, and this read is longer than
    // the first. The old block is dropped, the argument reloaded and the client's address put
    // back, so that the next resolve starts afresh.
    data.reset();
    umockdev_ioctl_data_reload(arg, nullptr);
    std::memcpy(arg->data, &address, sizeof address);
    data = resolve(arg, 0, sizeof(usbdevfs_urb) + sizeof(usbdevfs_iso_packet_desc) * static_cast<size_t>(packets));
    if (!data) return IoctlResult::fail(EFAULT);
    std::memcpy(&header, data->data, sizeof header);
  }

  auto urb = std::make_unique<Urb>();
  urb->endpoint = header.endpoint;
  urb->clientAddress = data->client_addr;
  urb->bufferLength = static_cast<size_t>(header.buffer_length);
  std::vector<uint8_t> controlBuffer;
  switch (header.type) {
    case USBDEVFS_URB_TYPE_CONTROL: {
      urb->kind = UrbKind::Control;
      // Eight bytes is the size of a setup packet, which usbfs places at the start of a control
      // buffer. Control URBs are accepted for endpoint 0 in either direction.
      if (urb->bufferLength < 8 || (header.endpoint & 0x7F) != 0) return IoctlResult::fail(EINVAL);
      IoctlDataPtr buffer = resolve(data.get(), offsetof(usbdevfs_urb, buffer), urb->bufferLength);
      if (!buffer) return IoctlResult::fail(EFAULT);
      controlBuffer.assign(buffer->data, buffer->data + urb->bufferLength);
      // wLength is little-endian in bytes 6 and 7. Bytes 0x1A 0x00 give 26, so the buffer must
      // have at least 34 bytes.
      const uint16_t wLength = static_cast<uint16_t>(controlBuffer[6] | controlBuffer[7] << 8);
      if (size_t{wLength} + 8 > urb->bufferLength) return IoctlResult::fail(EINVAL);
      // Keeps the setup packet and, for an OUT request, its data. With wLength 26 an OUT request
      // keeps 34 bytes, while an IN request keeps 8 because its buffer holds nothing to send yet.
      controlBuffer.resize(8 + ((controlBuffer[0] & 0x80) ? 0 : wLength));
      break;
    }
    case USBDEVFS_URB_TYPE_BULK: urb->kind = UrbKind::Bulk; break;
    case USBDEVFS_URB_TYPE_INTERRUPT: urb->kind = UrbKind::Interrupt; break;
    case USBDEVFS_URB_TYPE_ISO: {
      urb->kind = UrbKind::Isochronous;
      const auto* descs = reinterpret_cast<const usbdevfs_iso_packet_desc*>(data->data + sizeof(usbdevfs_urb));
      size_t total = 0;
      for (int i = 0; i < header.number_of_packets; ++i) {
        urb->packetLengths.push_back(descs[i].length);
        total += descs[i].length;
      }
      // The packets lie back to back in the buffer, so their lengths may not add up to more than
      // it holds. VirtualDevice::completeIsoDue subtracts running offsets from bufferLength and
      // relies on this.
      if (total > urb->bufferLength) return IoctlResult::fail(EINVAL);
      break;
    }
    default: return IoctlResult::fail(EINVAL);
  }
  // Bit 0x80 marks an IN endpoint. The emulated camera has no OUT endpoint besides control, so
  // other URBs without that bit name an endpoint that does not exist.
  if (urb->kind != UrbKind::Control && !(header.endpoint & 0x80)) return IoctlResult::fail(ENOENT);
  urb->data = std::move(data);
  return device.submit(id, std::move(urb), controlBuffer);
}

// Takes the next finished URB from the device and fills in the client's copy: first the data, then
// the URB header and packet descriptors, and last the pointer that tells the client which URB this
// is. With nothing finished, the device's error is passed on.
IoctlResult reap(VirtualDevice& device, ConnectionId id, UMockdevIoctlData* arg) {
  int error = 0;
  std::unique_ptr<Urb> urb = device.reap(id, error);
  if (!urb) return IoctlResult::fail(error);
  if (!urb->in.empty()) {
    // The data goes in at inOffset, which is 8 for control requests so that the setup packet in
    // front stays intact. For 26 received bytes the block has to span 34.
    IoctlDataPtr buffer = resolve(urb->data.get(), offsetof(usbdevfs_urb, buffer), urb->inOffset + urb->in.size());
    if (buffer && static_cast<size_t>(buffer->data_len) >= urb->inOffset + urb->in.size())
      std::memcpy(buffer->data + urb->inOffset, urb->in.data(), urb->in.size());
  }
  auto* out = reinterpret_cast<usbdevfs_urb*>(urb->data->data);
  out->status = urb->status;
  out->actual_length = static_cast<int>(urb->actualLength);
  out->error_count = 0;
  if (urb->kind == UrbKind::Isochronous) {
    auto* descs = reinterpret_cast<usbdevfs_iso_packet_desc*>(urb->data->data + sizeof(usbdevfs_urb));
    for (size_t i = 0; i < urb->packetLengths.size(); ++i) {
      // packetActual stays empty when an isochronous URB ends before its slot was processed, so
      // missing entries count as zero bytes.
      descs[i].actual_length = i < urb->packetActual.size() ? urb->packetActual[i] : 0;
      descs[i].status = urb->status == -ECONNRESET || urb->status == -ESHUTDOWN ? static_cast<unsigned>(urb->status) : 0;
    }
  }
  IoctlDataPtr pointer = resolve(arg, 0, sizeof(void*));
  if (!pointer) return IoctlResult::fail(EFAULT);
  // Gives the client the address of its own URB. This also links the block to the argument, so
  // that completing the ioctl carries the changes made above back to the client.
  umockdev_ioctl_data_set_ptr(pointer.get(), 0, urb->data.get());
  return IoctlResult::ok();
}

IoctlResult dispatch(VirtualDevice& device, UMockdevIoctlClient* client) {
  const unsigned long request = umockdev_ioctl_client_get_request(client);
  UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
  const ConnectionId id = client;
  switch (request) {
    case USBDEVFS_GET_CAPABILITIES: {
      IoctlDataPtr d = resolve(arg, 0, sizeof(uint32_t));
      if (!d) return IoctlResult::fail(EFAULT);
      std::memcpy(d->data, &kCapabilities, sizeof kCapabilities);
      return IoctlResult::ok();
    }
    case USBDEVFS_GETDRIVER: {
      IoctlDataPtr d = resolve(arg, 0, sizeof(usbdevfs_getdriver));
      if (!d || static_cast<size_t>(d->data_len) < sizeof(usbdevfs_getdriver))
        return IoctlResult::fail(EFAULT);
      usbdevfs_getdriver request;
      std::memcpy(&request, d->data, sizeof request);
      std::string name;
      const IoctlResult result = device.getDriver(request.interface, name);
      if (result.error) return result;
      std::memset(request.driver, 0, sizeof request.driver);
      name.copy(request.driver, sizeof request.driver - 1);
      std::memcpy(d->data, &request, sizeof request);
      return result;
    }
    case USBDEVFS_IOCTL: {  // a request to the interface's kernel driver
      const auto request = readArg<usbdevfs_ioctl>(arg);
      if (!request) return IoctlResult::fail(EFAULT);
      if (request->ifno < 0) return IoctlResult::fail(EINVAL);
      const auto number = static_cast<unsigned>(request->ifno);
      switch (static_cast<unsigned long>(request->ioctl_code)) {
        case USBDEVFS_DISCONNECT: return device.disconnectDriver(number);
        case USBDEVFS_CONNECT: return device.connectDriver(number);
        default: {
          // An unplugged camera has to answer ENODEV here too, ahead of ENOTTY for a driver
          // request that is not emulated.
          const IoctlResult attached = device.checkAttached();
          return attached.error ? attached : IoctlResult::fail(ENOTTY);
        }
      }
    }
    case USBDEVFS_CLAIMINTERFACE:
    case USBDEVFS_RELEASEINTERFACE: {
      const auto number = readArg<unsigned int>(arg);
      if (!number) return IoctlResult::fail(EFAULT);
      return request == USBDEVFS_CLAIMINTERFACE ? device.claim(id, *number) : device.release(id, *number);
    }
    case USBDEVFS_DISCONNECT_CLAIM: {
      const auto claim = readArg<usbdevfs_disconnect_claim>(arg);
      if (!claim) return IoctlResult::fail(EFAULT);
      // The name may fill the whole array without a terminating zero, so its length is bounded by
      // the array size.
      const std::string driver(claim->driver, strnlen(claim->driver, sizeof claim->driver));
      return device.disconnectClaim(id, claim->interface, claim->flags, driver);
    }
    case USBDEVFS_SETINTERFACE: {
      const auto setting = readArg<usbdevfs_setinterface>(arg);
      if (!setting) return IoctlResult::fail(EFAULT);
      return device.setInterface(id, setting->interface, setting->altsetting);
    }
    case USBDEVFS_CLEAR_HALT: {
      const auto endpoint = readArg<unsigned int>(arg);
      if (!endpoint) return IoctlResult::fail(EFAULT);
      return device.clearHalt(id, *endpoint);
    }
    // These requests change nothing in the emulation. They succeed while the camera is attached
    // and fail with ENODEV afterwards.
    case USBDEVFS_SETCONFIGURATION:
    case USBDEVFS_RESETEP:
    case USBDEVFS_RESET:
    case USBDEVFS_FORBID_SUSPEND:
    case USBDEVFS_ALLOW_SUSPEND: return device.checkAttached();
    case USBDEVFS_GET_SPEED: {
      const IoctlResult attached = device.checkAttached();
      // The speed travels as the return value of the ioctl, not through client memory.
      return attached.error ? attached : IoctlResult{USB_SPEED_HIGH, 0};
    }
    case USBDEVFS_SUBMITURB: return submit(device, id, arg);
    case USBDEVFS_REAPURB:
    case USBDEVFS_REAPURBNDELAY: return reap(device, id, arg);
    case USBDEVFS_DISCARDURB: {
      // The argument is the URB's address itself, not a pointer to a value to read, so it is taken
      // from arg without resolving. It matches the clientAddress stored at submission.
      unsigned long address = 0;
      std::memcpy(&address, arg->data, sizeof address);
      return device.discard(id, address);
    }
    default:
      spdlog::debug("camera {}: unsupported ioctl 0x{:x}", device.name(), request);
      return IoctlResult::fail(ENOTTY);
  }
}

// Runs when the client's "connected" property changes and acts on the change to disconnected. The
// device then drops the claims and URBs filed under this client's address.
void onConnectedChanged(GObject* object, GParamSpec*, gpointer data) {
  auto* client = UMOCKDEV_IOCTL_CLIENT(object);
  if (umockdev_ioctl_client_get_connected(client)) return;
  static_cast<Binding*>(data)->device->connectionClosed(client);
}

// An ioctl the stall fault holds: answered on the handler's own main context
// once its time has passed. The client waits in the ioctl meanwhile (umockdev
// reads its next request only after the answer); other clients are served.
struct HeldIoctl {
  std::shared_ptr<VirtualDevice> device;
  UMockdevIoctlClient* client;  // a reference of its own

  HeldIoctl(std::shared_ptr<VirtualDevice> d, UMockdevIoctlClient* c)
      : device(std::move(d)), client(UMOCKDEV_IOCTL_CLIENT(g_object_ref(c))) {}
  ~HeldIoctl() { g_object_unref(client); }
  HeldIoctl(const HeldIoctl&) = delete;
  HeldIoctl& operator=(const HeldIoctl&) = delete;
};

// Dispatches the ioctl when the hold ends, not when it arrived, so it meets the device as it is
// now. A camera unplugged during the hold answers ENODEV.
gboolean answerHeld(gpointer data) {
  auto* held = static_cast<HeldIoctl*>(data);
  // A client that went away meanwhile has no memory left to answer into.
  if (umockdev_ioctl_client_get_connected(held->client)) {
    const IoctlResult result = dispatch(*held->device, held->client);
    umockdev_ioctl_client_complete(held->client, result.result, result.error);
  }
  return G_SOURCE_REMOVE;
}

void answerLater(std::shared_ptr<VirtualDevice> device, UMockdevIoctlClient* client,
                 std::chrono::milliseconds after) {
  GSource* source = g_timeout_source_new(static_cast<guint>(after.count()));
  // The source owns the HeldIoctl. Its destroy callback frees it both after answerHeld returns
  // G_SOURCE_REMOVE and when the context is torn down before the timer fires.
  g_source_set_callback(source, answerHeld, new HeldIoctl(std::move(device), client),
                        [](gpointer p) { delete static_cast<HeldIoctl*>(p); });
  // The context this ioctl is dispatched on (umockdev's worker thread).
  g_source_attach(source, g_main_context_get_thread_default());
  // The context took its own reference when the source was attached, so the local one can go.
  g_source_unref(source);
}

gboolean onIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer data) {
  auto* binding = static_cast<Binding*>(data);
  // Marks the client on its first ioctl, so that later ones do not connect the handler again. The
  // handler's Binding has its own reference to the device, which therefore stays alive as long as
  // the connection to this signal.
  if (!g_object_get_data(G_OBJECT(client), kWatchedKey)) {
    g_object_set_data(G_OBJECT(client), kWatchedKey, GINT_TO_POINTER(1));
    g_signal_connect_data(client, "notify::connected", G_CALLBACK(onConnectedChanged), new Binding{binding->device},
                          [](gpointer p, GClosure*) { delete static_cast<Binding*>(p); }, GConnectFlags{});
  }
  if (umockdev_ioctl_client_get_request(client) == USBDEVFS_SETINTERFACE) {
    // Direct SETINTERFACE requests can be held by a fault. Returning TRUE without completing tells
    // umockdev the request is taken and leaves the client waiting until answerHeld completes it.
    if (const auto hold = binding->device->holdSetInterface()) {
      answerLater(binding->device, client, *hold);
      return TRUE;
    }
  }
  const IoctlResult result = dispatch(*binding->device, client);
  umockdev_ioctl_client_complete(client, result.result, result.error);
  return TRUE;
}

}  // namespace

void bindUsbfs(UMockdevIoctlBase* handler, std::shared_ptr<VirtualDevice> device) {
  g_signal_connect_data(handler, "handle-ioctl", G_CALLBACK(onIoctl), new Binding{std::move(device)},
                        [](gpointer p, GClosure*) { delete static_cast<Binding*>(p); }, GConnectFlags{});
}

}  // namespace ovtest::vcam
