// The emulator's control channel: request/acknowledge messages on a Unix
// stream socket.
//
// Each message is a 4-byte big-endian length followed by a GVariant in normal
// form: a request is (sa{sv}) = command and arguments, the answer is (bsa{sv})
// = success, error text and results. The emulator answers a request only once
// its action has taken effect.
//
// Commands (argument keys in brackets):
//   ping
//   add          [spec: camera key file text, name?]  -> name, busnum, devnum, devnode, syspath
//   remove       [camera]
//   replug       [camera?: the only one unplugged]       -> as add
//   list                                                -> cameras
//   button       [camera, pressed]
//   still        [camera, count]
//   still-pair   [camera]
//   set-fault    [camera, fault, + fault parameters]
//   clear-fault  [camera, fault ("" clears all)]
//   stats        [camera]                               -> the CameraStats fields
//   setcur-log   [camera, clear]                        -> entries a(yyyay)
//   frame-log    [camera, clear]                        -> entries a(tuiuqqyyt)
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <glib.h>

#include "common/vcam_types.h"

namespace ovtest::wire {

// Environment variable that carries the control socket path to the command
// run under the emulator.
inline constexpr const char* kSocketEnv = "ORVEL_VCAM_SOCKET";
inline constexpr size_t kMaxMessageSize = 16u << 20;

struct VariantDeleter {
  void operator()(GVariant* v) const {
    if (v) g_variant_unref(v);
  }
};
using VariantPtr = std::unique_ptr<GVariant, VariantDeleter>;

// Takes ownership of `v`, sinking a floating reference.
inline VariantPtr own(GVariant* v) { return VariantPtr(v ? g_variant_ref_sink(v) : nullptr); }

// Length prefix + serialized `message` (which is sunk and released).
std::vector<uint8_t> encodeFrame(GVariant* message);
// Payload length from a 4-byte prefix, or nullopt if larger than allowed.
std::optional<size_t> frameLength(const uint8_t prefix[4]);
// The message of a frame payload if it is of `type`, else null.
VariantPtr decodeMessage(const uint8_t* data, size_t size, const GVariantType* type);

inline const GVariantType* requestType() { return G_VARIANT_TYPE("(sa{sv})"); }
inline const GVariantType* replyType() { return G_VARIANT_TYPE("(bsa{sv})"); }

// Reads values out of an a{sv} dictionary.
class Args {
 public:
  explicit Args(GVariant* dict) : dict_(dict) {}
  std::optional<std::string> string(const char* key) const;
  std::optional<uint64_t> number(const char* key) const;  // any integer type
  std::optional<bool> boolean(const char* key) const;
  std::optional<std::vector<uint8_t>> bytes(const char* key) const;
  VariantPtr value(const char* key) const;

 private:
  GVariant* dict_;
};

// Builds an a{sv} dictionary.
class ArgsBuilder {
 public:
  ArgsBuilder();
  ~ArgsBuilder();
  ArgsBuilder(const ArgsBuilder&) = delete;
  ArgsBuilder& operator=(const ArgsBuilder&) = delete;
  ArgsBuilder& add(const char* key, GVariant* value);
  ArgsBuilder& add(const char* key, std::string_view value);
  ArgsBuilder& add(const char* key, const char* value) { return add(key, std::string_view(value)); }
  ArgsBuilder& add(const char* key, bool value);
  ArgsBuilder& add(const char* key, uint32_t value);
  ArgsBuilder& add(const char* key, uint64_t value);
  GVariant* end();  // floating a{sv}

 private:
  GVariantBuilder builder_;
  bool ended_ = false;
};

void addFault(ArgsBuilder& args, const Fault& fault);
Fault readFault(const Args& args);  // throws std::invalid_argument

void addStats(ArgsBuilder& out, const CameraStats& stats);
CameraStats readStats(const Args& args);

GVariant* encodeSetCurLog(const std::vector<SetCurRecord>& log);
std::vector<SetCurRecord> decodeSetCurLog(GVariant* entries);

GVariant* encodeFrameLog(const std::vector<FrameRecord>& log);
std::vector<FrameRecord> decodeFrameLog(GVariant* entries);

}  // namespace ovtest::wire
