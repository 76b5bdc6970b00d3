/*
 * Turns the words after "ctl" into requests to a running emulator and prints the outcome. The
 * socket comes from a leading option or from the environment; then a client object is made for it
 * and the first word picks the action. Most actions first settle which camera is meant, which
 * removes its name from the words so that only the action's own arguments remain. Errors travel as
 * exceptions to one place, where their type decides the exit status.
 */
#include "emulator/ctl_command.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <stdexcept>
#include <thread>

#include "common/protocol.h"
#include "common/vcam_types.h"
#include "fixture/virtual_camera.h"

namespace ovtest::vcam {

namespace {

// A type of its own lets runCtl tell a wrong command line (status 2) from a failed request (status
// 1). Its handler has to stand before the one for std::exception, which would catch it as well.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Base 0 accepts C notation: "16", "0x10" and "020" all give 16. The whole text must be used up,
// so "5x" is refused, as is 4294967296, one past the 32-bit range.
uint32_t number(const std::string& text, const std::string& what) {
  char* end = nullptr;
  const unsigned long long n = std::strtoull(text.c_str(), &end, 0);
  // The empty text needs its own test: strtoull returns 0 for it and leaves end on the terminator,
  // which would pass as a valid zero.
  if (text.empty() || *end != '\0' || n > 0xFFFFFFFFull)
    throw UsageError(what + " wants a number (got '" + text + "')");
  return static_cast<uint32_t>(n);
}

// The camera a command names first, or the only one attached when its first
// word is none of them; the words that follow.
std::string cameraOf(VirtualCamera& vcam, std::vector<std::string>& words) {
  // With "front" and "back" attached, the words "front press" give "front" and leave "press",
  // while "press" alone is an error. With one camera attached, "press" selects that camera and
  // stays in the list.
  const std::vector<std::string> attached = vcam.cameras();
  if (!words.empty() &&
      std::find(attached.begin(), attached.end(), words.front()) != attached.end()) {
    // Copied before the erase, which shifts the remaining words into the place of the first.
    std::string name = words.front();
    words.erase(words.begin());
    return name;
  }
  if (attached.size() != 1)
    throw UsageError(attached.empty() ? "no camera is attached"
                                      : std::to_string(attached.size()) +
                                            " cameras are attached: name one (see list)");
  return attached.front();
}

// NAME [key=value ...] as the fault it names.
Fault faultOf(const std::vector<std::string>& words) {
  const std::optional<FaultKind> kind = faultKindFromName(words.at(0));
  if (!kind) throw UsageError("unknown fault '" + words[0] + "' (see --help)");
  // Starts from the defaults for this kind; each parameter overwrites one field, so the last of a
  // repeated key wins.
  Fault fault = Fault::of(*kind);
  for (size_t i = 1; i < words.size(); ++i) {
    // Splits at the first '=', so "count=3" gives "count" and "3", and a value may itself contain
    // '='. "count=" leaves an empty value, which number refuses.
    const size_t eq = words[i].find('=');
    if (eq == std::string::npos)
      throw UsageError("a fault parameter is KEY=VALUE (got '" + words[i] + "')");
    const std::string key = words[i].substr(0, eq);
    const std::string value = words[i].substr(eq + 1);
    if (key == "count")
      fault.count = number(value, key);
    else if (key == "passing")
      fault.passing = number(value, key);
    else if (key == "duration-ms")
      fault.duration = std::chrono::milliseconds(number(value, key));
    else if (key == "after-frames")
      fault.afterFrames = number(value, key);
    else if (key == "keep-bytes")
      fault.keepBytes = number(value, key);
    else if (key == "start-failure" && (value == "stall" || value == "no-data"))
      fault.startFailure = value == "stall" ? StartFailure::Stall : StartFailure::NoData;
    else if (key == "match-request")
      fault.match.request = static_cast<uint8_t>(number(value, key));
    else if (key == "match-unit")
      fault.match.unit = static_cast<uint8_t>(number(value, key));
    else if (key == "match-selector")
      fault.match.selector = static_cast<uint8_t>(number(value, key));
    else
      throw UsageError("unknown fault parameter '" + key + "'");
  }
  return fault;
}

void printStats(const std::string& name, const CameraStats& s) {
  std::printf(
      "%s: attached %s, streaming %s, format %u frame %u interval %u, stream starts %u, frames "
      "sent %llu "
      "(stills %llu, dropped %llu), connections %u\n",
      name.c_str(), s.attached ? "yes" : "no", s.streaming ? "yes" : "no", s.formatIndex,
      s.frameIndex, s.frameInterval, s.streamStarts, static_cast<unsigned long long>(s.framesSent),
      static_cast<unsigned long long>(s.stillFramesSent),
      static_cast<unsigned long long>(s.framesDropped), s.connections);
}

// list and replug are handled before cameraOf, which knows only attached cameras: a camera waiting
// to be plugged in again would not be found there. The words are taken by value because cameraOf
// consumes one.
int perform(VirtualCamera& vcam, const std::string& action, std::vector<std::string> words) {
  if (action == "list") {
    for (const std::string& name : vcam.cameras()) std::printf("%s\n", name.c_str());
    return 0;
  }
  if (action == "replug") {
    const CameraHandle handle = vcam.replug(words.empty() ? std::string() : words.front());
    std::printf("%s: plugged in as %s\n", handle.name.c_str(), handle.devnode.c_str());
    return 0;
  }
  const std::string camera = cameraOf(vcam, words);
  if (action == "button") {
    const std::string how = words.empty() ? "click" : words.front();
    if (how == "press")
      vcam.pressButton(camera);
    else if (how == "release")
      vcam.releaseButton(camera);
    else if (how == "click") {
      // Held long enough for several of a host's button polls.
      vcam.pressButton(camera);
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      vcam.releaseButton(camera);
    } else
      throw UsageError("button takes press, release or click (got '" + how + "')");
  } else if (action == "still") {
    if (!words.empty() && words.front() == "--pair")
      vcam.requestStillPair(camera);
    else
      vcam.requestStill(camera, words.empty() ? 1 : number(words.front(), "the count"));
  } else if (action == "unplug") {
    vcam.remove(camera);
  } else if (action == "fault") {
    if (words.empty()) throw UsageError("fault needs NAME [KEY=VALUE...], or clear [NAME]");
    // "clear" is tested before the words are read as a fault, so it acts as a keyword here. A
    // second word limits it to one kind.
    if (words.front() == "clear") {
      if (words.size() > 1) {
        const std::optional<FaultKind> kind = faultKindFromName(words[1]);
        if (!kind) throw UsageError("unknown fault '" + words[1] + "'");
        vcam.clearFault(camera, *kind);
      } else {
        vcam.clearFaults(camera);
      }
    } else {
      vcam.setFault(camera, faultOf(words));
    }
  } else if (action == "stats") {
    printStats(camera, vcam.stats(camera));
    return 0;
  } else {
    throw UsageError("unknown ctl command '" + action + "'");
  }
  // Reached only when the request did not throw; list, replug and stats print their own result and
  // return earlier.
  std::printf("%s: %s done\n", camera.c_str(), action.c_str());
  return 0;
}

}  // namespace

// The option is recognised only at the front and wins over the environment variable. Both checks
// on the words sit inside the try block so that their errors are reported like all others, before
// any client is made.
int runCtl(const std::vector<std::string>& args) {
  std::vector<std::string> words = args;
  std::string socket;
  if (words.size() >= 2 && words.front() == "--socket") {
    socket = words[1];
    words.erase(words.begin(), words.begin() + 2);
  } else if (const char* fromEnvironment = std::getenv(wire::kSocketEnv)) {
    socket = fromEnvironment;
  }
  try {
    if (words.empty())
      throw UsageError("ctl needs a command: list, button, still, unplug, replug, fault or stats");
    if (socket.empty())
      throw UsageError(std::string("name the emulator's control socket with --socket PATH (or ") +
                       wire::kSocketEnv + "; scripts/run-daemon prints it)");
    VirtualCamera vcam(socket);
    const std::string action = words.front();
    words.erase(words.begin());
    return perform(vcam, action, words);
  } catch (const UsageError& e) {
    std::fprintf(stderr, "orvel-virtual-camera ctl: %s\n(see orvel-virtual-camera --help)\n",
                 e.what());
    return 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "orvel-virtual-camera ctl: %s\n", e.what());
    return 1;
  }
}

}  // namespace ovtest::vcam
