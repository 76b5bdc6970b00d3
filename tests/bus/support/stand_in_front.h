#pragma once
// A stand-in for the bus front, for the tests of the glue alone: a listener
// and services of its own behind the glue's seam (device_helper_bus_front.h),
// with behaviour the tests steer through the strings they pass, recording
// what reaches them.
//
// Commands in a call's first string argument (device id, key, token, serial):
//   "sleep:N"   the call takes N ms before it returns (OpenDevice: the open
//               completes N ms later on the open pool)
//   "throw"     the call throws
//   "bad-utf8"  a string result is not valid UTF-8
//   "drop"      OpenDevice never completes (its completion is dropped)
// Otherwise string results echo the argument. StartStreaming sends
// FrameReceived notices at `fps` until StopStreaming, with the frame's
// sequence number as its timestamp (a `format` above 0: that many bytes of
// data each, format "bytes:N"; else format "bgr24" and none); SetHardDetect
// sends a HardButtonPressed, StartHotplugMonitor a DeviceHotplug,
// RequestRawCapture a StillImageSaved, each at once.
//
// Thread rules: everything may be called from any thread.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/process/device_daemon/front/bus_peer.h"
#include "bus_daemon_host.h"

namespace ov::platform {
class CodeIdentity;
class WorkerPool;
}  // namespace ov::platform
namespace device_daemon {
class IDeviceHelperBusListener;
}

namespace ovtest {

class StandInFront {
public:
    struct Call {
        std::string peer;  // unique name of the connection
        std::string method;  // the glue's method of the service, e.g. "getVersion"
        std::string argument;  // first string argument, if any
        std::chrono::steady_clock::time_point started;
    };
    struct Invalidation {
        std::string peer;
        std::chrono::steady_clock::time_point when;
    };

    static StandInFront& instance();

    // A listener built on the stand-in. The references are kept, not used.
    static std::unique_ptr<device_daemon::IDeviceHelperBusListener> makeListener(
        const ov::platform::CodeIdentity& identity, ov::platform::WorkerPool& framePool,
        ov::platform::WorkerPool& openPool);
    // The stand-in as a daemon's front (bus_daemon_host.h).
    static DaemonFrontFactory daemonFrontFactory();

    // Forgets all records and rules.
    void reset();
    // The listener rejects `uniqueName`, or every peer of `uid`, with `reason`.
    void reject(const std::string& uniqueName, const std::string& reason);
    void rejectUid(uid_t uid, const std::string& reason);
    // Every call of the service throws (those that take no argument too).
    void setThrowing(bool throwing);
    // The listener takes this long for each admission.
    void setAdmissionDelay(std::chrono::milliseconds delay);
    // The listener throws in each admission: "" nothing, "system" a
    // std::system_error (no thread could be made), "other" a std::runtime_error.
    void setAdmissionThrows(const std::string& what);

    std::vector<Call> calls() const;
    std::vector<Call> callsOf(const std::string& peer) const;
    std::vector<device_daemon::BusPeer> admissions() const;  // every peer asked about
    std::vector<Invalidation> invalidations() const;
    std::size_t liveServices() const;
    // Waits until `done()` holds (polled); false on timeout.
    bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) const;
};

}  // namespace ovtest
