/*
 * Converts between the C++ structures of the virtual camera and GVariant messages, and frames
 * those messages for a byte stream. A sender fills an ArgsBuilder or encodes a log, and
 * encodeFrame() turns the message into bytes behind a length prefix. A receiver passes the four
 * prefix bytes to frameLength(), then the bytes that follow to decodeMessage(), and reads named
 * values through Args. The add/read and encode/decode pairs share key names, type strings and flag
 * bits that nothing checks at compile time, so both halves of a pair must change together.
 */
#include "common/protocol.h"

#include <cstring>
#include <stdexcept>

namespace ovtest::wire {

// Returns a four-byte big-endian length followed by the serialised message. The length does not
// count the prefix itself: a 300-byte message starts with 00 00 01 2C and fills 304 bytes.
std::vector<uint8_t> encodeFrame(GVariant* message) {
  VariantPtr owned = own(message);
  // decodeMessage() refuses anything that is not in normal form, so the message is normalised
  // before its bytes are taken. The call returns a full reference, which the pointer can hold
  // directly.
  VariantPtr normal(g_variant_get_normal_form(owned.get()));
  GBytes* bytes = g_variant_get_data_as_bytes(normal.get());
  gsize size = 0;
  const auto* data = static_cast<const uint8_t*>(g_bytes_get_data(bytes, &size));
  std::vector<uint8_t> frame(4 + size);
  frame[0] = static_cast<uint8_t>(size >> 24);
  frame[1] = static_cast<uint8_t>(size >> 16);
  frame[2] = static_cast<uint8_t>(size >> 8);
  frame[3] = static_cast<uint8_t>(size);
  if (size) std::memcpy(frame.data() + 4, data, size);
  // The frame holds its own copy by now. Releasing the bytes any earlier could leave `data`
  // dangling.
  g_bytes_unref(bytes);
  return frame;
}

// Gives nullopt for a length above kMaxMessageSize, so a caller can refuse the message before
// reserving memory for it. Exactly kMaxMessageSize is still accepted.
std::optional<size_t> frameLength(const uint8_t prefix[4]) {
  // Widening to size_t comes before the shift, because a first byte of 0x80 or more shifted by 24
  // would not fit in an int.
  const size_t size = (size_t{prefix[0]} << 24) | (size_t{prefix[1]} << 16) | (size_t{prefix[2]} << 8) | prefix[3];
  if (size > kMaxMessageSize) return std::nullopt;
  return size;
}

// `data` is the message without its length prefix, and `type` is the type the caller expects. The
// serialised form does not carry its own type, so both sides must agree on it.
VariantPtr decodeMessage(const uint8_t* data, size_t size, const GVariantType* type) {
  GBytes* bytes = g_bytes_new(data, size);
  VariantPtr message = own(g_variant_new_from_bytes(type, bytes, FALSE));
  // The variant keeps its own reference to the bytes, so the local one can go.
  g_bytes_unref(bytes);
  // GLib builds a variant even from malformed bytes and substitutes default values when they are
  // read. The normal-form check turns such input into a null result instead.
  if (!message || !g_variant_is_normal_form(message.get())) return nullptr;
  return message;
}

// No type is requested in the lookup, so a key with an unexpected type is still returned and each
// typed getter decides what it accepts. A missing key gives null.
VariantPtr Args::value(const char* key) const {
  return VariantPtr(g_variant_lookup_value(dict_, key, nullptr));
}

// Accepts both forms that ArgsBuilder::add() produces for text, so a caller need not know which
// one was sent. A product name such as "Camera" followed by the bytes 00 FF arrives as a byte
// array and comes back with the same bytes.
std::optional<std::string> Args::string(const char* key) const {
  VariantPtr v = value(key);
  if (!v || !g_variant_is_of_type(v.get(), G_VARIANT_TYPE_STRING)) {
    // Strings with arbitrary bytes travel as byte arrays.
    if (v && g_variant_is_of_type(v.get(), G_VARIANT_TYPE_BYTESTRING)) {
      gsize n = 0;
      // The array belongs to the variant, so it is copied into the result before `v` is released.
      const auto* p = static_cast<const char*>(g_variant_get_fixed_array(v.get(), &n, 1));
      return std::string(p, n);
    }
    return std::nullopt;
  }
  gsize n = 0;
  const gchar* s = g_variant_get_string(v.get(), &n);
  return std::string(s, n);
}

// Widens the accepted integer types to 64 bits, so a sender's choice of width does not matter. A
// negative int32 or a type not listed here gives nullopt, the same answer as a missing key.
std::optional<uint64_t> Args::number(const char* key) const {
  VariantPtr v = value(key);
  if (!v) return std::nullopt;
  const GVariantType* t = g_variant_get_type(v.get());
  if (g_variant_type_equal(t, G_VARIANT_TYPE_BYTE)) return g_variant_get_byte(v.get());
  if (g_variant_type_equal(t, G_VARIANT_TYPE_UINT16)) return g_variant_get_uint16(v.get());
  if (g_variant_type_equal(t, G_VARIANT_TYPE_UINT32)) return g_variant_get_uint32(v.get());
  if (g_variant_type_equal(t, G_VARIANT_TYPE_UINT64)) return g_variant_get_uint64(v.get());
  if (g_variant_type_equal(t, G_VARIANT_TYPE_INT32) && g_variant_get_int32(v.get()) >= 0)
    return static_cast<uint64_t>(g_variant_get_int32(v.get()));
  return std::nullopt;
}

std::optional<bool> Args::boolean(const char* key) const {
  VariantPtr v = value(key);
  if (!v || !g_variant_is_of_type(v.get(), G_VARIANT_TYPE_BOOLEAN)) return std::nullopt;
  return g_variant_get_boolean(v.get()) != FALSE;
}

// Only byte arrays match. Text that was valid UTF-8 when added travels as a string and yields
// nullopt here, so such values must be read with string().
std::optional<std::vector<uint8_t>> Args::bytes(const char* key) const {
  VariantPtr v = value(key);
  if (!v || !g_variant_is_of_type(v.get(), G_VARIANT_TYPE_BYTESTRING)) return std::nullopt;
  gsize n = 0;
  const auto* p = static_cast<const uint8_t*>(g_variant_get_fixed_array(v.get(), &n, 1));
  return std::vector<uint8_t>(p, p + n);
}

ArgsBuilder::ArgsBuilder() { g_variant_builder_init(&builder_, G_VARIANT_TYPE("a{sv}")); }

ArgsBuilder::~ArgsBuilder() {
  // Frees entries that were collected but never turned into a variant, for example when an
  // exception interrupts the building.
  if (!ended_) g_variant_builder_clear(&builder_);
}

// The "v" in the format boxes the value and takes over its floating reference, so callers can pass
// a freshly created variant without releasing it.
ArgsBuilder& ArgsBuilder::add(const char* key, GVariant* value) {
  g_variant_builder_add(&builder_, "{sv}", key, value);
  return *this;
}

ArgsBuilder& ArgsBuilder::add(const char* key, std::string_view value) {
  // A GVariant string must be valid UTF-8 without NUL; other bytes go as "ay".
  if (g_utf8_validate(value.data(), static_cast<gssize>(value.size()), nullptr)) {
    // A string_view need not end in NUL, but g_variant_new_string() reads up to one. The
    // validation above has already ruled out NUL bytes inside the text, so nothing is cut off.
    std::string copy(value);
    return add(key, g_variant_new_string(copy.c_str()));
  }
  return add(key, g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, value.data(), value.size(), 1));
}

ArgsBuilder& ArgsBuilder::add(const char* key, bool value) { return add(key, g_variant_new_boolean(value)); }
ArgsBuilder& ArgsBuilder::add(const char* key, uint32_t value) { return add(key, g_variant_new_uint32(value)); }
ArgsBuilder& ArgsBuilder::add(const char* key, uint64_t value) { return add(key, g_variant_new_uint64(value)); }

// Can be called once, as the last step: nothing may be added to the builder afterwards. The result
// carries a floating reference for the receiver to take.
GVariant* ArgsBuilder::end() {
  ended_ = true;
  return g_variant_builder_end(&builder_);
}

// Match fields are written only when set. readFault() then leaves the missing ones unset, so "no
// condition" stays distinct from a condition on the value 0.
void addFault(ArgsBuilder& args, const Fault& fault) {
  args.add("fault", faultName(fault.kind));
  args.add("count", fault.count);
  args.add("passing", fault.passing);
  args.add("duration-ms", static_cast<uint64_t>(fault.duration.count()));
  if (fault.match.request) args.add("match-request", uint32_t{*fault.match.request});
  if (fault.match.interfaceNumber) args.add("match-interface", uint32_t{*fault.match.interfaceNumber});
  if (fault.match.unit) args.add("match-unit", uint32_t{*fault.match.unit});
  if (fault.match.selector) args.add("match-selector", uint32_t{*fault.match.selector});
  args.add("start-failure", fault.startFailure == StartFailure::Stall ? "stall" : "no-data");
  args.add("after-frames", fault.afterFrames);
  args.add("keep-bytes", fault.keepBytes);
}

// Only the fault name is required. Other missing keys keep the defaults of a new Fault, while an
// unknown name or an oversized number throws std::invalid_argument.
Fault readFault(const Args& args) {
  const auto name = args.string("fault");
  if (!name) throw std::invalid_argument("missing fault name");
  const auto kind = faultKindFromName(*name);
  if (!kind) throw std::invalid_argument("unknown fault '" + *name + "'");
  Fault fault;
  fault.kind = *kind;
  // The limit is checked on the 64-bit value before the caller narrows it. A match-unit of 256 is
  // therefore refused rather than becoming 0. A value that number() cannot read counts as missing.
  auto small = [&](const char* key, uint64_t max) -> std::optional<uint64_t> {
    auto v = args.number(key);
    if (v && *v > max) throw std::invalid_argument(std::string(key) + " out of range");
    return v;
  };
  if (auto v = small("count", 0xFFFFFFFF)) fault.count = static_cast<uint32_t>(*v);
  if (auto v = small("passing", 0xFFFFFFFF)) fault.passing = static_cast<uint32_t>(*v);
  // The limit is one day, 86400000 ms.
  if (auto v = small("duration-ms", 24ull * 3600 * 1000)) fault.duration = std::chrono::milliseconds(*v);
  if (auto v = small("match-request", 0xFF)) fault.match.request = static_cast<uint8_t>(*v);
  if (auto v = small("match-interface", 0xFF)) fault.match.interfaceNumber = static_cast<uint8_t>(*v);
  if (auto v = small("match-unit", 0xFF)) fault.match.unit = static_cast<uint8_t>(*v);
  if (auto v = small("match-selector", 0xFF)) fault.match.selector = static_cast<uint8_t>(*v);
  if (auto v = args.string("start-failure")) {
    if (*v == "stall") fault.startFailure = StartFailure::Stall;
    else if (*v == "no-data") fault.startFailure = StartFailure::NoData;
    else throw std::invalid_argument("unknown start failure '" + *v + "'");
  }
  if (auto v = small("after-frames", 0xFFFFFFFF)) fault.afterFrames = static_cast<uint32_t>(*v);
  if (auto v = small("keep-bytes", 0xFFFFFFFF)) fault.keepBytes = static_cast<uint32_t>(*v);
  return fault;
}

// Small counters are widened to uint32 for sending, and readStats() narrows them again. A new
// statistic needs a line in both functions under the same key.
void addStats(ArgsBuilder& out, const CameraStats& s) {
  out.add("attached", s.attached)
      .add("streaming", s.streaming)
      .add("alternate-setting", uint32_t{s.alternateSetting})
      .add("format-index", uint32_t{s.formatIndex})
      .add("frame-index", uint32_t{s.frameIndex})
      .add("frame-interval", s.frameInterval)
      .add("max-payload", s.maxPayload)
      .add("max-video-frame-size", s.maxVideoFrameSize)
      .add("stream-starts", s.streamStarts)
      .add("connections", s.connections)
      .add("urbs-in-flight", s.urbsInFlight)
      .add("controls-held", s.controlsHeld)
      .add("set-interfaces-held", s.setInterfacesHeld)
      .add("frames-sent", s.framesSent)
      .add("still-frames-sent", s.stillFramesSent)
      .add("frames-dropped", s.framesDropped)
      .add("payloads-sent", s.payloadsSent)
      .add("bytes-sent", s.bytesSent)
      .add("kernel-driver-bound", s.kernelDriverBound)
      .add("driver-unbinds", s.driverUnbinds)
      .add("driver-binds", s.driverBinds)
      .add("driver-connect-requests", s.driverConnectRequests);
}

// Missing or unreadable entries become 0 or false instead of an error, so a result of 0 does not
// prove that the sender reported it.
CameraStats readStats(const Args& a) {
  CameraStats s;
  s.attached = a.boolean("attached").value_or(false);
  s.streaming = a.boolean("streaming").value_or(false);
  s.alternateSetting = static_cast<uint8_t>(a.number("alternate-setting").value_or(0));
  s.formatIndex = static_cast<uint8_t>(a.number("format-index").value_or(0));
  s.frameIndex = static_cast<uint8_t>(a.number("frame-index").value_or(0));
  s.frameInterval = static_cast<uint32_t>(a.number("frame-interval").value_or(0));
  s.maxPayload = static_cast<uint32_t>(a.number("max-payload").value_or(0));
  s.maxVideoFrameSize = static_cast<uint32_t>(a.number("max-video-frame-size").value_or(0));
  s.streamStarts = static_cast<uint32_t>(a.number("stream-starts").value_or(0));
  s.connections = static_cast<uint32_t>(a.number("connections").value_or(0));
  s.urbsInFlight = static_cast<uint32_t>(a.number("urbs-in-flight").value_or(0));
  s.controlsHeld = static_cast<uint32_t>(a.number("controls-held").value_or(0));
  s.setInterfacesHeld = static_cast<uint32_t>(a.number("set-interfaces-held").value_or(0));
  s.framesSent = a.number("frames-sent").value_or(0);
  s.stillFramesSent = a.number("still-frames-sent").value_or(0);
  s.framesDropped = a.number("frames-dropped").value_or(0);
  s.payloadsSent = a.number("payloads-sent").value_or(0);
  s.bytesSent = a.number("bytes-sent").value_or(0);
  s.kernelDriverBound = static_cast<uint32_t>(a.number("kernel-driver-bound").value_or(0));
  s.driverUnbinds = static_cast<uint32_t>(a.number("driver-unbinds").value_or(0));
  s.driverBinds = static_cast<uint32_t>(a.number("driver-binds").value_or(0));
  s.driverConnectRequests = static_cast<uint32_t>(a.number("driver-connect-requests").value_or(0));
  return s;
}

GVariant* encodeSetCurLog(const std::vector<SetCurRecord>& log) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a(yyyay)"));
  for (const SetCurRecord& r : log) {
    // "@ay" takes a ready-made variant for the data, which can hold any bytes, including none.
    g_variant_builder_add(&b, "(yyy@ay)", r.interfaceNumber, r.unit, r.selector,
                          g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, r.data.data(), r.data.size(), 1));
  }
  return g_variant_builder_end(&b);
}

std::vector<SetCurRecord> decodeSetCurLog(GVariant* entries) {
  std::vector<SetCurRecord> log;
  // A null or differently typed argument gives an empty log, indistinguishable from a log without
  // records.
  if (!entries || !g_variant_is_of_type(entries, G_VARIANT_TYPE("a(yyyay)"))) return log;
  const gsize n = g_variant_n_children(entries);
  for (gsize i = 0; i < n; ++i) {
    VariantPtr child(g_variant_get_child_value(entries, i));
    SetCurRecord r;
    VariantPtr data(g_variant_get_child_value(child.get(), 3));
    g_variant_get_child(child.get(), 0, "y", &r.interfaceNumber);
    g_variant_get_child(child.get(), 1, "y", &r.unit);
    g_variant_get_child(child.get(), 2, "y", &r.selector);
    gsize len = 0;
    const auto* p = static_cast<const uint8_t*>(g_variant_get_fixed_array(data.get(), &len, 1));
    // Copies the data while `data` still holds the variant that owns the array.
    r.data.assign(p, p + len);
    log.push_back(std::move(r));
  }
  return log;
}

namespace {

// These bits are part of the message format: each flag needs its own bit, and changing a value
// breaks exchange with a peer built with the old ones. A still frame that is also corrupt is sent
// as 1 + 16 = 17.
enum FrameFlag : uint8_t { kStill = 1, kError = 2, kTruncated = 4, kNoEof = 8, kCorrupt = 16 };

}  // namespace

GVariant* encodeFrameLog(const std::vector<FrameRecord>& log) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a(tuiuqqyyt)"));
  for (const FrameRecord& r : log) {
    const uint8_t flags = (r.still ? kStill : 0) | (r.error ? kError : 0) | (r.truncated ? kTruncated : 0) |
                          (r.missingEndOfFrame ? kNoEof : 0) | (r.corrupt ? kCorrupt : 0);
    // The arguments go through varargs, where nothing converts them to the format's types. Their
    // order and widths must follow "(tuiuqqyyt)" exactly, hence the casts to guint64 for the two
    // "t" fields.
    g_variant_builder_add(&b, "(tuiuqqyyt)", static_cast<guint64>(r.sequence), r.streamIndex, r.sourceIndex, r.size,
                          r.width, r.height, flags, r.frameId, static_cast<guint64>(r.hash));
  }
  return g_variant_builder_end(&b);
}

std::vector<FrameRecord> decodeFrameLog(GVariant* entries) {
  std::vector<FrameRecord> log;
  if (!entries || !g_variant_is_of_type(entries, G_VARIANT_TYPE("a(tuiuqqyyt)"))) return log;
  const gsize n = g_variant_n_children(entries);
  log.reserve(n);
  for (gsize i = 0; i < n; ++i) {
    FrameRecord r;
    guint64 sequence = 0, hash = 0;
    guint8 flags = 0;
    // GLib writes straight through these pointers, so each target must have the width its format
    // letter names. The two 64-bit values and the flags use locals of GLib's types and are copied
    // over afterwards.
    g_variant_get_child(entries, i, "(tuiuqqyyt)", &sequence, &r.streamIndex, &r.sourceIndex, &r.size, &r.width,
                        &r.height, &flags, &r.frameId, &hash);
    r.sequence = sequence;
    r.hash = hash;
    r.still = flags & kStill;
    r.error = flags & kError;
    r.truncated = flags & kTruncated;
    r.missingEndOfFrame = flags & kNoEof;
    r.corrupt = flags & kCorrupt;
    log.push_back(r);
  }
  return log;
}

}  // namespace ovtest::wire
