/*
 * Turns a failed daemon call into a DeviceHelperError that carries a code, a readable message and
 * the bus's own text as the reason. fromBusError tests the bus error's name from the most certain
 * cause to the least, and uses CallEnd where one name can stand for several causes. leaseBusyError
 * starts from the holder's lease key instead and phrases it for the user. No state is kept here,
 * so any thread may use these functions.
 */
#include "client_errors.h"

#include <initializer_list>
#include <utility>

#include "framework/bus_interface/bus_names.h"
#include "refusal_explanation.h"

namespace orvel {
namespace {

constexpr const char* kStartHint = "start it with scripts/run-daemon or systemctl start com.orvel.device-helper";

// Compares whole names, case included. A family of names that shares a prefix, such as the Spawn
// errors in fromBusError, needs a prefix test of its own.
bool oneOf(const std::string& name, std::initializer_list<const char*> names)
{
    for (const char* n : names) {
        if (name == n) {
            return true;
        }
    }
    return false;
}

// Whether a bus error means that the bus connection is gone; sd-bus names
// a closed connection by its errno.
bool isBusLostError(const sdbus::Error& error)
{
    return oneOf(error.getName(),
                 {"org.freedesktop.DBus.Error.Disconnected", "org.freedesktop.DBus.Error.NoServer",
                  "System.Error.ENOTCONN", "System.Error.ECONNRESET", "System.Error.EPIPE", "System.Error.ESHUTDOWN"});
}

}  // namespace

const char* errorCodeName(ErrorCode code)
{
    // There is no default label, so a compiler that warns about unhandled enumerators can point
    // here when a code is added. A value outside the enum falls through to "error".
    switch (code) {
    case ErrorCode::kBusUnavailable:
        return "bus unavailable";
    case ErrorCode::kDaemonNotRunning:
        return "daemon not running";
    case ErrorCode::kNotAdmitted:
        return "not admitted";
    case ErrorCode::kNotAuthorized:
        return "not authorized";
    case ErrorCode::kLeaseBusy:
        return "lease busy";
    case ErrorCode::kCameraGone:
        return "camera gone";
    case ErrorCode::kNoSuchCamera:
        return "no such camera";
    case ErrorCode::kRequestFailed:
        return "request failed";
    case ErrorCode::kInvalidArgument:
        return "invalid argument";
    case ErrorCode::kProtocol:
        return "protocol error";
    case ErrorCode::kTimeout:
        return "timeout";
    case ErrorCode::kDaemonGone:
        return "daemon gone";
    }
    return "error";
}

DeviceHelperError::DeviceHelperError(ErrorCode code, const std::string& message, std::string reason,
                                     std::string holderDeviceKey)
    : std::runtime_error(message), code_(code), reason_(std::move(reason)), holderDeviceKey_(std::move(holderDeviceKey))
{
}

// Impl::failure() asks this before it measures the elapsed time, and fromBusError asks it to
// choose between kTimeout and kDaemonGone. A name added to the list therefore changes both
// decisions.
bool isNoAnswer(const sdbus::Error& error)
{
    return oneOf(error.getName(), {"org.freedesktop.DBus.Error.NoReply", "org.freedesktop.DBus.Error.Timeout",
                                   "org.freedesktop.DBus.Error.TimedOut"});
}

DeviceHelperError fromBusError(const sdbus::Error& error, const CallEnd& end)
{
    const std::string& name = error.getName();
    const std::string& message = error.getMessage();
    // Comes first because a lost connection can surface under a no-answer name too. Tested later,
    // a NoReply with busLost set would be reported as the daemon having gone away.
    if (end.busLost || isBusLostError(error)) {
        return DeviceHelperError(ErrorCode::kBusUnavailable,
                                 "lost the connection to the system bus (" + message +
                                     "): the daemon cannot be reached until the program connects again",
                                 message);
    }
    if (name == ov::bus::kNotAuthorizedError) {
        return DeviceHelperError(ErrorCode::kNotAdmitted, explainRefusal(message, inspectThisProcess()), message);
    }
    // rfind with position 0 matches only at the start of the name, so
    // "org.freedesktop.DBus.Error.Spawn.ServiceNotFound" counts as a daemon that is not running.
    if (oneOf(name, {"org.freedesktop.DBus.Error.ServiceUnknown", "org.freedesktop.DBus.Error.NameHasNoOwner"}) ||
        name.rfind("org.freedesktop.DBus.Error.Spawn.", 0) == 0) {
        return DeviceHelperError(ErrorCode::kDaemonNotRunning, std::string("the daemon is not running: ") + kStartHint,
                                 message);
    }
    if (isNoAnswer(error)) {
        // With timedOut set on a call given 10 s, the text reads "did not answer within 10 s".
        // Without it the answer failed to come before the time-out, which leaves the daemon's end
        // as the cause, since a lost bus has been ruled out above.
        if (end.timedOut) {
            return DeviceHelperError(ErrorCode::kTimeout,
                                     "timeout: the daemon did not answer within " + std::to_string(end.timeoutSeconds) +
                                         " s (it may be stopped, or stuck opening a camera): see its log, then try "
                                         "again",
                                     message);
        }
        return DeviceHelperError(ErrorCode::kDaemonGone,
                                 "the daemon went away (it may have crashed or been restarted) before it answered: "
                                 "try again; its log says why it ended",
                                 message);
    }
    // Shares kNotAdmitted with the refusal above, but the text points at the bus policy and does
    // not go through explainRefusal.
    if (name == "org.freedesktop.DBus.Error.AccessDenied") {
        return DeviceHelperError(
            ErrorCode::kNotAdmitted,
            "the system bus refused the call: " + message + " (is the daemon's bus policy installed?)", message);
    }
    // Any other name ends here, with the name kept in the message so that an unexpected error can
    // still be identified.
    return DeviceHelperError(ErrorCode::kProtocol, "bus error " + name + ": " + message, message);
}

DeviceHelperError leaseBusyError(const std::string& deviceKey, const std::string& state)
{
    // A LeaseInfo is filled in just to reuse its key parser: the key "1276:23041:A1" gives the
    // device id "04fc:5a01:A1".
    LeaseInfo lease;
    lease.deviceKey = deviceKey;
    const std::string deviceId = lease.deviceId();
    const std::string held = state.empty() ? std::string() : " (" + state + ")";
    std::string what;
    // deviceId is empty when the key does not parse, so the raw key is shown instead. With no key
    // at all the holder is unknown, and the state is left out of the text.
    if (!deviceId.empty()) {
        what = "camera " + deviceId + " (device key " + deviceKey + ") is in use by another client" + held;
    } else if (!deviceKey.empty()) {
        what = "the device lease is held for device key " + deviceKey + " by another client" + held;
    } else {
        what = "the device lease is held by another client";
    }
    // The reason stays empty because no bus error lies behind this failure. The key goes along as
    // the holder's device key, so a caller need not parse the message.
    return DeviceHelperError(ErrorCode::kLeaseBusy,
                             "lease busy: " + what + ": close that client or wait until it releases the camera", {},
                             deviceKey);
}

}  // namespace orvel
