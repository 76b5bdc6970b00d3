#pragma once
// Byte arrays ("ay") in one piece. sdbus-c++ 1.2 appends a std::vector of
// bytes one element at a time, a call into sd-bus for every byte: a frame
// notice carrying a compressed 1080p frame (about 176 KB) cost the loop
// thread some 5 ms that way. sd-bus itself appends an array of a fixed-size
// type with one copy; this reaches it for the message sdbus-c++ holds.

#include <cstddef>
#include <cstdint>

namespace sdbus {
class Message;
}

namespace device_daemon {

// Appends `size` bytes at `data` to `message` as one "ay" argument. Throws
// sdbus::Error when sd-bus refuses (for instance a sealed message). The
// thread that owns the message.
void appendByteArray(sdbus::Message& message, const std::uint8_t* data, std::size_t size);

}  // namespace device_daemon
