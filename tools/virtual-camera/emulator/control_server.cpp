/*
 * Accepts local connections on a Unix stream socket, reassembles length-prefixed requests and
 * turns each one into calls on the camera registry or on a single camera. The GLib main loop
 * drives it: the listening watch gives each accepted connection its own watch, whose callback
 * reads bytes and performs every request that is complete, answering one before taking the next.
 * An exception while performing becomes a failure reply and the connection lives on; a broken
 * frame or a failed read or write ends it. The table of clients, keyed by descriptor, is shared by
 * the callbacks and the destructor.
 */
#include "emulator/control_server.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include <glib-unix.h>
#include <spdlog/spdlog.h>

#include "common/camera_config.h"

namespace ovtest::vcam {

namespace {

// A stream socket may take only part of the buffer, so the loop goes on from what was accepted: if
// 4 of 10 bytes go out, the next send starts at offset 4 with 6 left.
bool writeAll(int fd, const std::vector<uint8_t>& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL turns a vanished peer into an error return; the SIGPIPE sent otherwise would by
    // default end the whole emulator.
    const ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

std::string requireCamera(const wire::Args& args) {
  auto name = args.string("camera");
  if (!name) throw std::invalid_argument("missing argument 'camera'");
  return *name;
}

// The answer of add and replug: where the camera was plugged in.
void addPlacement(wire::ArgsBuilder& out, const CameraRegistry::Added& added) {
  out.add("name", added.name)
      .add("busnum", static_cast<uint32_t>(added.placement.busnum))
      .add("devnum", static_cast<uint32_t>(added.placement.devnum))
      .add("devnode", added.placement.devnode)
      .add("syspath", added.placement.syspath);
}

}  // namespace

ControlServer::ControlServer(std::string socketPath, CameraRegistry& registry)
    : path_(std::move(socketPath)), registry_(registry) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Equality is refused too, because the terminating NUL copied below needs a byte: with Linux's
  // 108-byte sun_path the longest path is 107.
  if (path_.size() >= sizeof address.sun_path) throw std::runtime_error("control socket path too long: " + path_);
  std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
  listenFd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) throw std::system_error(errno, std::generic_category(), "socket");
  if (bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listenFd_, 16) != 0) {
    // errno is saved because close may overwrite it. The descriptor is closed here since the
    // destructor does not run for a constructor that throws.
    const int error = errno;
    close(listenFd_);
    throw std::system_error(error, std::generic_category(), "control socket " + path_);
  }
  // The source keeps a raw pointer to this object, so it is added only after nothing else can
  // throw, and the destructor has to remove it.
  listenSource_ = g_unix_fd_add(listenFd_, G_IO_IN, onAccept, this);
}

ControlServer::~ControlServer() {
  while (!clients_.empty()) closeClient(clients_.begin()->first);
  if (listenSource_) g_source_remove(listenSource_);
  if (listenFd_ >= 0) close(listenFd_);
  // Closing a bound Unix socket leaves its file behind, and a later bind to the same path would
  // then fail.
  unlink(path_.c_str());
}

gboolean ControlServer::onAccept(gint fd, GIOCondition, gpointer data) {
  auto* self = static_cast<ControlServer*>(data);
  const int clientFd = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (clientFd < 0) return G_SOURCE_CONTINUE;
  ucred peer{};
  socklen_t length = sizeof peer;
  // The kernel supplies the peer's credentials, not the client. With the emulator running as uid
  // 1000, uids 1000 and 0 pass and 1001 is closed before it gets a Client.
  if (getsockopt(clientFd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || (peer.uid != geteuid() && peer.uid != 0)) {
    spdlog::warn("control channel: refused a connection from uid {}", peer.uid);
    close(clientFd);
    return G_SOURCE_CONTINUE;
  }
  auto client = std::make_unique<Client>();
  client->fd = clientFd;
  client->source = g_unix_fd_add(clientFd, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), onClientData, self);
  self->clients_[clientFd] = std::move(client);
  return G_SOURCE_CONTINUE;
}

gboolean ControlServer::onClientData(gint fd, GIOCondition, gpointer data) {
  auto* self = static_cast<ControlServer*>(data);
  const auto it = self->clients_.find(fd);
  if (it == self->clients_.end()) return G_SOURCE_REMOVE;
  // The source id is zeroed before closeClient so that the watch is not removed twice: GLib
  // destroys it itself when the callback returns G_SOURCE_REMOVE.
  if (!self->serve(*it->second)) {
    it->second->source = 0;  // removed by returning G_SOURCE_REMOVE
    self->closeClient(fd);
    return G_SOURCE_REMOVE;
  }
  return G_SOURCE_CONTINUE;
}

// Takes the descriptor by value, since erasing the entry destroys the Client and the map key it
// may have come from. The watch goes before the descriptor is closed, so the loop never polls a
// number that could be reused.
void ControlServer::closeClient(int fd) {
  const auto it = clients_.find(fd);
  if (it == clients_.end()) return;
  if (it->second->source) g_source_remove(it->second->source);
  close(fd);
  clients_.erase(it);
}

// Reads once per wakeup, at most 65536 bytes; anything left in the socket wakes the watch again.
// An incomplete frame stays in client.input until later calls complete it.
bool ControlServer::serve(Client& client) {
  uint8_t chunk[65536];
  const ssize_t n = recv(client.fd, chunk, sizeof chunk, MSG_DONTWAIT);
  if (n < 0) return errno == EAGAIN || errno == EINTR;
  if (n == 0) return false;
  client.input.insert(client.input.end(), chunk, chunk + n);
  // Four header bytes give the body length. With a length of 10, 9 buffered bytes are too few (14
  // are needed) and the loop stops; with 20, one frame is taken and 6 bytes start the next.
  while (client.input.size() >= 4) {
    const auto length = wire::frameLength(client.input.data());
    if (!length) return false;
    if (client.input.size() < 4 + *length) break;
    wire::VariantPtr request = wire::decodeMessage(client.input.data() + 4, *length, wire::requestType());
    client.input.erase(client.input.begin(), client.input.begin() + 4 + static_cast<long>(*length));
    if (!request) return false;
    const gchar* command = nullptr;
    GVariant* args = nullptr;
    // "&s" borrows the command text from request, which therefore has to outlive perform and the
    // log line; "@a{sv}" yields a reference of its own, handed to ownedArgs.
    g_variant_get(request.get(), "(&s@a{sv})", &command, &args);
    wire::VariantPtr ownedArgs(args);
    GVariant* reply = nullptr;
    try {
      GVariant* results = perform(command, wire::Args(args));
      reply = g_variant_new("(bs@a{sv})", TRUE, "", results);
    } catch (const std::exception& e) {
      spdlog::debug("control channel: {} failed: {}", command, e.what());
      reply = g_variant_new("(bs@a{sv})", FALSE, e.what(), wire::ArgsBuilder().end());
    }
    if (!writeAll(client.fd, wire::encodeFrame(reply))) return false;
  }
  return true;
}

// Commands that can do without an attached camera are matched first; everything after the lookup
// needs the 'camera' argument, so an unknown command sent without one is answered with the missing
// argument.
GVariant* ControlServer::perform(const std::string& command, const wire::Args& args) {
  wire::ArgsBuilder out;
  if (command == "ping") return out.end();
  if (command == "list") {
    std::vector<const gchar*> names;
    // The pointers collected below point into these strings, so this copy has to live until the
    // variant is built.
    const std::vector<std::string> all = registry_.names();
    for (const std::string& name : all) names.push_back(name.c_str());
    out.add("cameras", g_variant_new_strv(names.data(), static_cast<gssize>(names.size())));
    return out.end();
  }
  if (command == "add") {
    const auto text = args.string("spec");
    if (!text) throw std::invalid_argument("missing argument 'spec'");
    std::vector<NamedCameraSpec> specs = parseCameraConfig(*text);
    if (specs.size() != 1) throw std::invalid_argument("'spec' must describe exactly one camera");
    std::string name = args.string("name").value_or(specs.front().name);
    addPlacement(out, registry_.add(specs.front().spec, name));
    return out.end();
  }
  if (command == "remove") {
    registry_.remove(requireCamera(args));
    return out.end();
  }
  if (command == "replug") {
    addPlacement(out, registry_.replug(args.string("camera").value_or("")));
    return out.end();
  }
  VirtualDevice& camera = registry_.camera(requireCamera(args));
  if (command == "button") {
    const auto pressed = args.boolean("pressed");
    if (!pressed) throw std::invalid_argument("missing argument 'pressed'");
    camera.setButton(*pressed);
  } else if (command == "still") {
    // Clamped before narrowing to 32 bits: no count gives 1, 5000 gives 1000, and 4294967297 also
    // gives 1000 where a bare cast would wrap to 1.
    camera.requestStills(static_cast<uint32_t>(std::min<uint64_t>(args.number("count").value_or(1), 1000)));
  } else if (command == "still-pair") {
    camera.requestStillPair();
  } else if (command == "set-fault") {
    camera.setFault(wire::readFault(args));
  } else if (command == "clear-fault") {
    const std::string name = args.string("fault").value_or("");
    if (name.empty()) {
      camera.clearFault(std::nullopt);
    } else {
      const auto kind = faultKindFromName(name);
      if (!kind) throw std::invalid_argument("unknown fault '" + name + "'");
      camera.clearFault(*kind);
    }
  } else if (command == "stats") {
    wire::addStats(out, camera.stats());
  } else if (command == "setcur-log") {
    out.add("entries", wire::encodeSetCurLog(camera.setCurLog(args.boolean("clear").value_or(false))));
  } else if (command == "frame-log") {
    out.add("entries", wire::encodeFrameLog(camera.frameLog(args.boolean("clear").value_or(false))));
  } else {
    throw std::invalid_argument("unknown command '" + command + "'");
  }
  return out.end();
}

}  // namespace ovtest::vcam
