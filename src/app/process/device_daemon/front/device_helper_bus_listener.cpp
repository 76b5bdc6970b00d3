/*
 * Decides from a process's code identity whether its connection is admitted, and builds the
 * service object for an admitted one. The look-up by pid comes first, then the check that this
 * process still lives, then flags, identifier and team; the first check that fails supplies the
 * reason text, and a connection with no reason is admitted. All admitted connections share one
 * record of device users and one callback receiver, which is how one connection's calls are
 * weighed against another user's devices. When a connection ends, its service object does the
 * releasing.
 */
#include "device_helper_bus_listener.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <set>
#include <utility>
#include <vector>

#include "callback_receiver.h"
#include "device_helper_bus_service.h"
#include "device_users.h"
#include "platform/code_identity.h"
#include "platform/log_text.h"
#include "platform/system_log.h"

namespace device_daemon {

namespace {

using ov::platform::CodeIdentity;

// "%@" of a client's string that may be missing: a missing one prints as
// (null), any other capped as every client text in a log line is.
std::string objectText(const std::optional<std::string>& text)
{
    return text ? ov::platform::logText(*text) : "(null)";
}

// printf into a std::string, for the reason texts.
std::string formatted(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Formats twice: the first pass only measures, the second writes. The measuring pass uses up its
// argument list, hence the copy. A length of 5 needs a buffer of 6, as vsnprintf also writes a
// terminator, which the assign leaves out. An empty or failed format gives an empty string.
std::string formatted(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    const int length = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string text;
    if (length > 0) {
        std::vector<char> buffer(static_cast<std::size_t>(length) + 1);
        std::vsnprintf(buffer.data(), buffer.size(), format, args);
        text.assign(buffer.data(), static_cast<std::size_t>(length));
    }
    va_end(args);
    return text;
}

// The kernel-style flags of an acceptable client: valid and signed; with a
// team, also hardened and not debugged.
bool signatureAccepted(const CodeIdentity::ClientCode& code, bool daemonHasTeam)
{
    if (code.infoStatus != 0)
        return false;
    if ((code.flags & CodeIdentity::kCsValid) == 0 || (code.flags & CodeIdentity::kCsSigned) == 0)
        return false;
    // Masking both bits and comparing with the hardened one tests two things at once: hardened
    // must be set and debugged must be clear. With both set, or neither, the comparison fails.
    if (daemonHasTeam &&
        (code.flags & (CodeIdentity::kCsDebugged | CodeIdentity::kCsHardened)) != CodeIdentity::kCsHardened)
        return false;
    return true;
}

}  // namespace

// The receiver keeps a reference to the device users, so _users must stay declared before
// _receiver: members are built in that order and destroyed in reverse.
DeviceHelperBusListener::DeviceHelperBusListener(device_helper::IDeviceHelperServiceForClients& impl,
                                                 const ov::platform::CodeIdentity& identity,
                                                 ov::platform::WorkerPool& framePool,
                                                 ov::platform::WorkerPool& openPool, CameraAuthority& cameraAuthority)
    : _impl(impl), _identity(identity), _framePool(framePool), _openPool(openPool), _cameraAuthority(cameraAuthority),
      _users(std::make_unique<DeviceUsers>()), _receiver(std::make_unique<CallbackReceiver>(impl, *_users))
{
}

// Defined here because the unique_ptr members need the complete types, which the header only
// declares.
DeviceHelperBusListener::~DeviceHelperBusListener() = default;

// Matches the whole identifier, case included. The admission passes allowDevelopment only when the
// daemon itself has no team, so a daemon with a team knows just the release names.
bool DeviceHelperBusListener::IsKnownClientIdentifier(const std::optional<std::string>& identifier,
                                                      bool allowDevelopment)
{
    // Built once, on first use (thread-safe), then only read.
    static const std::set<std::string> releaseIdentifiers{
        "com.orvel.kit-demo",
        "com.orvel.orvelphotodesk",
        "com.orvel.photodesk",
    };
    static const std::set<std::string> developmentIdentifiers{
        "kit_demo_app",
        "ORVELPhotoDesk",
        "PhotoDesk",
    };
    if (!identifier)
        return false;
    if (releaseIdentifiers.count(*identifier) != 0)
        return true;
    return allowDevelopment && developmentIdentifiers.count(*identifier) != 0;
}

DeviceHelperBusListener::Admission DeviceHelperBusListener::shouldAcceptNewConnection(
    const BusPeer& peer, std::shared_ptr<ClientProxy> clientCallback)
{
    const pid_t pid = peer.pid;
    CodeIdentity::ClientCode code = _identity.lookUpClient(pid);
    // The bus's pidfd still alive after the look-up: the pid was that
    // process's all along, not a successor's.
    if (code.found && peer.pidfd >= 0 && processHasExited(peer.pidfd)) {
        code = CodeIdentity::ClientCode{};
    }

    std::string reason;
    if (!code.found) {
        reason = "cannot resolve client code signature";
    } else {
        const std::string daemonTeam = _identity.daemonTeam();
        // A daemon without a team relaxes three checks together: hardening and debugging flags,
        // development identifiers, and the comparison of teams.
        const bool daemonHasTeam = !daemonTeam.empty();
        if (!signatureAccepted(code, daemonHasTeam)) {
            reason = formatted("client code signature is invalid (status=%d, dynamic=0x%08x, error=%s)",
                               static_cast<int>(code.validityStatus), static_cast<unsigned>(code.flags),
                               code.validityError.c_str());
        } else {
            // The kernel-style flags decide; a failed validity check alone
            // rejects nobody.
            if (code.validityStatus != 0) {
                ov::platform::systemLog("[DeviceHelperXpcListener] SecCodeCheckValidity returned %d for pid=%d; "
                                        "using valid kernel code-signing state 0x%08x",
                                        static_cast<int>(code.validityStatus), static_cast<int>(pid),
                                        static_cast<unsigned>(code.flags));
            }
            if (!IsKnownClientIdentifier(code.identifier, !daemonHasTeam)) {
                reason = "client signing identifier is not allowed";
            } else if (daemonHasTeam && (!code.team || code.team->empty() || *code.team != daemonTeam)) {
                reason = "client and helper Team IDs do not match";
            }
        }
    }

    // An empty reason is what admits, so any new check above has to set a text to reject.
    if (!reason.empty()) {
        ov::platform::systemLog("[DeviceHelperXpcListener] Rejecting XPC connection pid=%d id=%s reason=%s",
                                static_cast<int>(pid), objectText(code.identifier).c_str(),
                                ov::platform::logText(reason).c_str());
        // The caller gets the reason uncapped; only the log line shortens it.
        return {nullptr, reason};
    }

    ov::platform::systemLog("[DeviceHelperXpcListener] Accepting XPC connection pid=%d id=%s", static_cast<int>(pid),
                            objectText(code.identifier).c_str());
    return {DeviceHelperBusService::create(&_impl, peer, std::move(clientCallback), _framePool, _openPool, *_users,
                                           _cameraAuthority, *_receiver),
            std::string()};
}

void DeviceHelperBusListener::connectionInvalidated(IDeviceHelperBusService& service)
{
    ov::platform::systemLog("[DeviceHelperXpcListener] Client connection invalidated — cleaning up owned sessions");
    // Releases only what the connection held. The object itself lives on while someone shares it,
    // such as a device open still in progress.
    service.cleanupOwnedSessions();
}

}  // namespace device_daemon
