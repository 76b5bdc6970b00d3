#pragma once
// CameraAuthority: the front's question "may the process behind this
// connection use a camera?". A camera is a privacy device: like the kernel,
// which gives /dev/video* to the user of the active local session only, the
// daemon opens a camera only for a caller the system's authorization policy
// allows (the polkit action ov::bus::kUseCameraAction). OpenDevice and
// AcquireDeviceLease ask before they take the device lease, so a refused
// caller never holds it.
//
// The bus glue answers with polkit (dbus/polkit_camera_authority.h); the
// front's own tests answer with a chosen decision.
//
// Thread rules: mayUseCamera() blocks until the answer is in (possibly while
// the user authenticates). It may be called from any thread except the bus's
// loop thread, which carries the question, and concurrently for different
// connections: implementations guard themselves.

#include <string>

#include "bus_peer.h"

namespace device_daemon {

class CameraAuthority {
public:
    struct Decision {
        bool allowed = false;
        // Why not, for the log line of the refusal; empty when allowed.
        std::string reason;
    };

    virtual ~CameraAuthority() = default;

    // Whether `peer` may use a camera. Every doubt is a refusal: an authority
    // that cannot be asked or does not answer refuses.
    virtual Decision mayUseCamera(const BusPeer& peer) = 0;
};

}  // namespace device_daemon
