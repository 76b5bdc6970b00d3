#pragma once
// Shared by the front's tests: the client's end of the connection as a
// recording ClientProxy, a code identity with chosen answers (the
// code-identity layer is the outside platform here; the real one is tested
// with the platform), and the front's system-log lines.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "app/process/device_daemon/front/camera_authority.h"
#include "app/process/device_daemon/front/client_proxy.h"
#include "platform/code_identity.h"
#include "platform/system_log.h"

namespace front_test {

struct FrameMessage {
  std::string deviceId;
  std::vector<uint8_t> data;
  int width = 0;
  int height = 0;
  std::string format;
  int64_t timestampMs = 0;
};

struct HotplugMessage {
  int vid = 0;
  int pid = 0;
  std::string serial, xuSerial, manufacturer, product;
  bool added = false;
};

struct StillMessage {
  std::string deviceId;
  int pairIndex = 0;
  std::string filePath;
};

// Records every message. While holdFrames() is on, a frame message blocks
// its sender (the connection's frame queue) until releaseFrames().
class RecordingProxy : public device_daemon::ClientProxy {
public:
  void onDeviceHotplug(int vid, int pid, const std::string &serial,
                       const std::string &xuSerial,
                       const std::string &manufacturer,
                       const std::string &product, bool added) override;
  void onFrameReceived(const std::string &deviceId,
                       const std::vector<uint8_t> &data, int width, int height,
                       const std::string &format, int64_t timestampMs) override;
  void onStillImageSaved(const std::string &deviceId, int pairIndex,
                         const std::string &filePath) override;
  void onHardButtonPressed(const std::string &deviceId) override;

  std::vector<FrameMessage> frames() const;
  std::vector<HotplugMessage> hotplugs() const;
  std::vector<StillMessage> stills() const;
  std::vector<std::string> buttons() const;
  std::size_t frameCount() const;
  bool waitForFrames(std::size_t n, std::chrono::milliseconds timeout) const;

  void holdFrames();
  bool waitUntilHolding(std::chrono::milliseconds timeout) const;
  void releaseFrames();

private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::vector<FrameMessage> frames_;
  std::vector<HotplugMessage> hotplugs_;
  std::vector<StillMessage> stills_;
  std::vector<std::string> buttons_;
  bool hold_ = false;
  bool holding_ = false;
};

// Answers lookUpClient with the code set for a pid (not found otherwise) and
// daemonTeam with the team given at construction. Fill before use; the
// answers are then only read.
class ChosenIdentity : public ov::platform::CodeIdentity {
public:
  explicit ChosenIdentity(std::string team)
      : CodeIdentity(team), team_(std::move(team)) {}
  void set(pid_t pid, const ClientCode &code) { codes_[pid] = code; }
  ClientCode lookUpClient(pid_t pid) const override;
  std::string daemonTeam() const override { return team_; }

private:
  std::string team_;
  std::map<pid_t, ClientCode> codes_;
};

// The camera authority as the front's tests choose it: allows every peer
// until deny(), and records whom it was asked about.
class ChosenCameraAuthority : public device_daemon::CameraAuthority {
public:
    Decision mayUseCamera(const device_daemon::BusPeer& peer) override;
    void allow();
    void deny(const std::string& reason);
    std::vector<device_daemon::BusPeer> asked() const;

private:
    mutable std::mutex mutex_;
    Decision decision_{true, {}};
    std::vector<device_daemon::BusPeer> asked_;
};

// A correctly signed client of `team` (valid, signed, hardened, not debugged).
ov::platform::CodeIdentity::ClientCode
signedClient(const std::string &identifier, const std::string &team);

// The front's system-log lines while it lives.
class LogLines {
public:
  LogLines();
  std::vector<std::string> all() const;
  std::vector<std::string> matching(const std::string &fragment) const;
  std::size_t count(const std::string &fragment) const {
    return matching(fragment).size();
  }
  bool contains(const std::string &line) const;

private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  ov::platform::SystemLogObserver observer_;
};

} // namespace front_test
