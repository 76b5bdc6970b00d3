// The control channel: a Unix stream socket on the main loop that takes
// requests (common/protocol.h), performs them on the cameras and answers once
// they have taken effect. Only processes of the emulator's own user (or
// root) may connect.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <glib.h>

#include "common/protocol.h"
#include "emulator/camera_registry.h"

namespace ovtest::vcam {

class ControlServer {
 public:
  ControlServer(std::string socketPath, CameraRegistry& registry);
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  const std::string& socketPath() const { return path_; }

 private:
  struct Client {
    int fd = -1;
    guint source = 0;
    std::vector<uint8_t> input;
  };

  static gboolean onAccept(gint fd, GIOCondition condition, gpointer self);
  static gboolean onClientData(gint fd, GIOCondition condition, gpointer self);
  bool serve(Client& client);  // false: drop the client
  void closeClient(int fd);
  // Performs one request; returns the results dictionary, throws on failure.
  GVariant* perform(const std::string& command, const wire::Args& args);

  std::string path_;
  CameraRegistry& registry_;
  int listenFd_ = -1;
  guint listenSource_ = 0;
  std::map<int, std::unique_ptr<Client>> clients_;
};

}  // namespace ovtest::vcam
