#pragma once
// PolkitCameraAuthority: the front's CameraAuthority answered by polkit. For a
// connection it asks polkit's CheckAuthorization about the action
// ov::bus::kUseCameraAction with the connection's unique bus name as the
// subject ("system-bus-name"): polkit asks the bus itself who is behind that
// name, so no process id the daemon read earlier can have gone stale.
//
// polkit may ask an authentication agent of the caller's session
// (AllowUserInteraction): the action's defaults let the active local session's
// user in at once and others after an administrator's authentication, which
// needs that interaction. A check waits at most the time limit (20 s by
// default, so that the client's 30 s for OpenDevice leave room for the open
// itself); then it is cancelled and refused.
//
// Every doubt refuses (fails closed): not attached to a bus, polkit not on the
// bus or answering an error, no answer in time, the daemon leaving the bus
// while a check waits. A waiting check holds its caller's thread (a thread of
// the call pool), and an authentication agent may keep a check waiting on
// purpose, so at most kMaxChecksPerUser checks of one user wait at once; one
// more is refused at once.
//
// The question goes out on the daemon's bus connection, from the loop thread
// (BusConnection::post), and its answer comes back there; the asking thread
// waits for it.
//
// Thread rules: attach() and detach() on the bus's loop thread; mayUseCamera()
// on any other thread, concurrently. A mutex guards the attachment and the
// waiting checks (a leaf lock: nothing is called while it is held except the
// loop's post); the polkit proxy is the loop thread's.
//
// Lifetime: the object outlives its attachment; detach() before the bus
// connection goes (the endpoint does both, see device_helper_bus_endpoint.h).

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "app/process/device_daemon/front/camera_authority.h"

namespace sdbus {
class IProxy;
}

namespace device_daemon {

class BusConnection;

class PolkitCameraAuthority : public CameraAuthority {
public:
    static constexpr std::chrono::milliseconds kDefaultTimeLimit{20000};
    static constexpr std::size_t kMaxChecksPerUser = 4;

    // Refuses every check until attached. `timeLimit`: how long a check may wait.
    explicit PolkitCameraAuthority(std::chrono::milliseconds timeLimit = kDefaultTimeLimit);
    ~PolkitCameraAuthority() override;

    PolkitCameraAuthority(const PolkitCameraAuthority&) = delete;
    PolkitCameraAuthority& operator=(const PolkitCameraAuthority&) = delete;

    // Asks polkit on `bus` from now on. `bus` stays until detach(). Loop thread.
    void attach(BusConnection& bus);
    // Refuses the checks still waiting at once, and every later one. Loop thread.
    void detach();

    // Blocks until polkit answers, the time limit passes or the authority is
    // detached. Any thread except the loop thread.
    Decision mayUseCamera(const BusPeer& peer) override;

private:
    struct Check;

    // Loop thread: sends the check's CheckAuthorization.
    void send(std::uint64_t checkId, const std::string& subject, const std::string& cancellationId);
    // Loop thread: polkit may stop a check nobody waits for any more.
    void cancel(const std::string& cancellationId);
    // Any thread: the check's outcome reaches its waiter (if it still waits).
    void finish(std::uint64_t checkId, Decision decision);

    const std::chrono::milliseconds timeLimit_;

    std::mutex mutex_;  // guards the four below; a leaf lock
    std::condition_variable answered_;
    BusConnection* bus_ = nullptr;
    std::map<std::uint64_t, std::shared_ptr<Check>> waiting_;
    std::map<uid_t, std::size_t> waitingPerUser_;
    std::uint64_t nextCheckId_ = 1;

    // Loop thread only.
    std::unique_ptr<sdbus::IProxy> polkit_;
    // Tasks posted to the loop hold it weakly: gone, they do nothing.
    std::shared_ptr<PolkitCameraAuthority*> self_;
};

}  // namespace device_daemon
