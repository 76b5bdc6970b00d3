/*
 * Test doubles that stand in for the front's surroundings and record what reaches them. Calls from
 * the front append to vectors under a mutex, and tests read them back as copies, so a result
 * doesn't change while it is being checked. The recording proxy can also block a frame's sender,
 * using one condition variable for both the blocked sender and the waiting tests. Log lines arrive
 * through an observer callback and are searched afterwards.
 */
#include "front_test_support.h"

#include <algorithm>

namespace front_test {

device_daemon::CameraAuthority::Decision ChosenCameraAuthority::mayUseCamera(const device_daemon::BusPeer& peer)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Recorded whatever the decision is, so refused peers show up in asked() too.
    asked_.push_back(peer);
    return decision_;
}

void ChosenCameraAuthority::allow()
{
    std::lock_guard<std::mutex> lock(mutex_);
    decision_ = {true, {}};
}

void ChosenCameraAuthority::deny(const std::string& reason)
{
    std::lock_guard<std::mutex> lock(mutex_);
    decision_ = {false, reason};
}

std::vector<device_daemon::BusPeer> ChosenCameraAuthority::asked() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return asked_;
}

void RecordingProxy::onDeviceHotplug(int vid, int pid,
                                     const std::string &serial,
                                     const std::string &xuSerial,
                                     const std::string &manufacturer,
                                     const std::string &product, bool added) {
  std::lock_guard<std::mutex> lock(mutex_);
  hotplugs_.push_back(
      {vid, pid, serial, xuSerial, manufacturer, product, added});
}

void RecordingProxy::onFrameReceived(const std::string &deviceId,
                                     const std::vector<uint8_t> &data,
                                     int width, int height,
                                     const std::string &format,
                                     int64_t timestampMs) {
  // A unique_lock because the wait below must give up the mutex; otherwise releaseFrames() and the
  // getters would block while a frame is held.
  std::unique_lock<std::mutex> lock(mutex_);
  // Stored before any hold, so a held frame already counts in frameCount() and waitForFrames().
  frames_.push_back({deviceId, data, width, height, format, timestampMs});
  cv_.notify_all();
  if (hold_) {
    holding_ = true;
    // notify_all, since waiters with different conditions share cv_ and a single wake-up could
    // reach the wrong one.
    cv_.notify_all();
    cv_.wait(lock, [this] { return !hold_; });
    // Cleared only once the sender has the mutex again, so waitUntilHolding() can still return
    // true just after releaseFrames().
    holding_ = false;
  }
}

void RecordingProxy::onStillImageSaved(const std::string &deviceId,
                                       int pairIndex,
                                       const std::string &filePath) {
  std::lock_guard<std::mutex> lock(mutex_);
  stills_.push_back({deviceId, pairIndex, filePath});
}

void RecordingProxy::onHardButtonPressed(const std::string &deviceId) {
  std::lock_guard<std::mutex> lock(mutex_);
  buttons_.push_back(deviceId);
}

std::vector<FrameMessage> RecordingProxy::frames() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return frames_;
}

std::vector<HotplugMessage> RecordingProxy::hotplugs() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return hotplugs_;
}

std::vector<StillMessage> RecordingProxy::stills() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return stills_;
}

std::vector<std::string> RecordingProxy::buttons() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return buttons_;
}

std::size_t RecordingProxy::frameCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return frames_.size();
}

bool RecordingProxy::waitForFrames(std::size_t n,
                                   std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // Counts frames since construction, not since the call: with 3 recorded, n = 2 returns true at
  // once. On timeout the result is false.
  return cv_.wait_for(lock, timeout, [&] { return frames_.size() >= n; });
}

void RecordingProxy::holdFrames() {
  std::lock_guard<std::mutex> lock(mutex_);
  hold_ = true;
}

bool RecordingProxy::waitUntilHolding(std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return cv_.wait_for(lock, timeout, [this] { return holding_; });
}

void RecordingProxy::releaseFrames() {
  std::lock_guard<std::mutex> lock(mutex_);
  hold_ = false;
  cv_.notify_all();
}

ov::platform::CodeIdentity::ClientCode
ChosenIdentity::lookUpClient(pid_t pid) const {
  const auto found = codes_.find(pid);
  // An unknown pid gives a default ClientCode; find() leaves the map unchanged.
  return found == codes_.end() ? ClientCode{} : found->second;
}

ov::platform::CodeIdentity::ClientCode
signedClient(const std::string &identifier, const std::string &team) {
  ov::platform::CodeIdentity::ClientCode code;
  code.found = true;
  code.identifier = identifier;
  // With an empty team, code.team keeps its default value.
  if (!team.empty())
    code.team = team;
  code.flags = ov::platform::CodeIdentity::kCsValid |
               ov::platform::CodeIdentity::kCsSigned |
               ov::platform::CodeIdentity::kCsHardened;
  return code;
}

// observer_ is declared last, so the mutex and the vector exist before its callback can run and
// outlive it on destruction.
LogLines::LogLines()
    : observer_([this](std::string_view line) {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.emplace_back(line);
      }) {}

std::vector<std::string> LogLines::all() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}

std::vector<std::string> LogLines::matching(const std::string &fragment) const {
  std::vector<std::string> found;
  // all() takes the mutex itself, so locking it here as well would deadlock.
  for (const std::string &line : all()) {
    if (line.find(fragment) != std::string::npos)
      found.push_back(line);
  }
  return found;
}

// Needs a whole line to be equal, unlike matching(), which accepts a fragment.
bool LogLines::contains(const std::string &line) const {
  const std::vector<std::string> lines = all();
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

} // namespace front_test
