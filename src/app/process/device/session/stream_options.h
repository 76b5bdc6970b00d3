#pragma once
// What a stream start was asked for, kept for the running stream's life: the
// video thread reads the delivery options, the still thread the starting
// client. Written by a start before its threads exist; read-only while they
// run.

#include <cstdint>
#include <optional>

#include "platform/client_identity.h"

namespace device_helper {

struct StreamOptions {
    // The size asked for, also when negotiation fell back to another size.
    int32_t streamWidth = 0;
    int32_t streamHeight = 0;
    // The camera's MJPEG goes to the reader undecoded: not decodeFrame.
    bool nativePassthrough = false;
    bool decodeFrame = true;
    bool deliverNativeMjpeg = false;
    bool captureRawOnly = false;
    // Bytes of the larger of the requested and the negotiated picture (a
    // fallback may negotiate a larger one); the slot has room for it.
    uint64_t frameBytes = 0;
    // The client that started the stream: its channel objects belong to it,
    // and still files are made for it when no client named their directory.
    std::optional<ClientIdentity> streamClient;
};

}  // namespace device_helper
