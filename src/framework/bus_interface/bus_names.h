#pragma once

// The names under which the daemon and its clients meet on the system bus, and
// the signatures of the calls and client messages. The interface XML next to
// this header (com.orvel.DeviceHelper.xml) describes the same interface for
// introspection; a test keeps the two in step.

#include <array>
#include <string_view>

namespace ov::bus {

// Well-known name the daemon owns on the system bus.
inline constexpr std::string_view kBusName = "com.orvel.device-helper";
// The one object the daemon serves and sends its client messages from.
inline constexpr std::string_view kObjectPath = "/com/orvel/DeviceHelper";
// The calls a client makes.
inline constexpr std::string_view kServiceInterface = "com.orvel.DeviceHelper";
// The daemon's messages to a client: unicast signals addressed to the
// client's unique name.
inline constexpr std::string_view kClientInterface = "com.orvel.DeviceHelperClient";
// Every call of a connection that was not admitted fails with this error; its
// message is the reason.
inline constexpr std::string_view kNotAuthorizedError = "com.orvel.DeviceHelper.Error.NotAuthorized";

// The polkit action that OpenDevice needs (packaging/com.orvel.device-helper.policy):
// by default the user of the active local session has it, others after an
// administrator's authentication.
inline constexpr std::string_view kUseCameraAction = "com.orvel.device-helper.use-camera";

// polkit's authority on the system bus, which the daemon asks about
// kUseCameraAction and a client about itself.
namespace polkit {
inline constexpr std::string_view kBusName = "org.freedesktop.PolicyKit1";
inline constexpr std::string_view kObjectPath = "/org/freedesktop/PolicyKit1/Authority";
inline constexpr std::string_view kInterface = "org.freedesktop.PolicyKit1.Authority";
// CheckAuthorization's flag that lets polkit ask an authentication agent.
inline constexpr unsigned kAllowUserInteraction = 1;
}  // namespace polkit

// Methods of kServiceInterface, in the protocol's order.
namespace methods {
inline constexpr std::string_view kGetVersion = "GetVersion";
inline constexpr std::string_view kEnumerateDevices = "EnumerateDevices";
inline constexpr std::string_view kAcquireDeviceLease = "AcquireDeviceLease";
inline constexpr std::string_view kConfirmDeviceLease = "ConfirmDeviceLease";
inline constexpr std::string_view kReleaseDeviceLease = "ReleaseDeviceLease";
inline constexpr std::string_view kQueryDeviceLease = "QueryDeviceLease";
inline constexpr std::string_view kOpenDevice = "OpenDevice";
inline constexpr std::string_view kGetSupportedResolutions = "GetSupportedResolutions";
inline constexpr std::string_view kCloseDevice = "CloseDevice";
inline constexpr std::string_view kStartStreaming = "StartStreaming";
inline constexpr std::string_view kStartStreamingWithOptions = "StartStreamingWithOptions";
inline constexpr std::string_view kStopStreaming = "StopStreaming";
inline constexpr std::string_view kResetAllSessions = "ResetAllSessions";
inline constexpr std::string_view kSetDeviceControl = "SetDeviceControl";
inline constexpr std::string_view kGetDeviceControl = "GetDeviceControl";
inline constexpr std::string_view kStartHotplugMonitor = "StartHotplugMonitor";
inline constexpr std::string_view kStopHotplugMonitor = "StopHotplugMonitor";
inline constexpr std::string_view kSetHardDetect = "SetHardDetect";
inline constexpr std::string_view kRequestRawCapture = "RequestRawCapture";
inline constexpr std::string_view kSetStillImageInStream = "SetStillImageInStream";
// Flow control of FrameReceived: the client acknowledges the frame notices it
// has received.
inline constexpr std::string_view kAckFrameNotices = "AckFrameNotices";
// The camera's standard controls by name, with their limits and values, as a
// JSON list (see the interface XML).
inline constexpr std::string_view kGetDeviceControls = "GetDeviceControls";
}  // namespace methods

// Signals of kClientInterface.
namespace signals {
inline constexpr std::string_view kDeviceHotplug = "DeviceHotplug";
inline constexpr std::string_view kFrameReceived = "FrameReceived";
inline constexpr std::string_view kStillImageSaved = "StillImageSaved";
inline constexpr std::string_view kHardButtonPressed = "HardButtonPressed";
}  // namespace signals

// A method with the D-Bus signatures of its arguments and of its reply. A
// no-reply method sends nothing back, not even an error.
struct MethodSignature {
    std::string_view name;
    std::string_view in;
    std::string_view out;
    bool noReply;
};

// All methods of kServiceInterface, in the protocol's order, then our additions.
inline constexpr std::array<MethodSignature, 22> kMethods{{
    {methods::kGetVersion, "", "s", false},
    {methods::kEnumerateDevices, "", "s", false},
    {methods::kAcquireDeviceLease, "ss", "s", false},
    {methods::kConfirmDeviceLease, "s", "b", false},
    {methods::kReleaseDeviceLease, "s", "b", false},
    {methods::kQueryDeviceLease, "", "s", false},
    {methods::kOpenDevice, "iis", "s", false},
    {methods::kGetSupportedResolutions, "s", "s", false},
    {methods::kCloseDevice, "s", "", true},
    {methods::kStartStreaming, "siiii", "bsss", false},
    {methods::kStartStreamingWithOptions, "siiiibbb", "bsss", false},
    {methods::kStopStreaming, "s", "", false},
    {methods::kResetAllSessions, "", "", false},
    {methods::kSetDeviceControl, "siiay", "b", false},
    {methods::kGetDeviceControl, "siiii", "bay", false},
    {methods::kStartHotplugMonitor, "", "b", false},
    {methods::kStopHotplugMonitor, "", "", true},
    {methods::kSetHardDetect, "sb", "b", false},
    {methods::kRequestRawCapture, "s", "", true},
    {methods::kSetStillImageInStream, "siisb", "", true},
    {methods::kAckFrameNotices, "t", "", true},
    {methods::kGetDeviceControls, "s", "s", false},
}};

// A client message with the D-Bus signature of its arguments.
struct SignalSignature {
    std::string_view name;
    std::string_view signature;
};

// All signals of kClientInterface.
inline constexpr std::array<SignalSignature, 4> kSignals{{
    {signals::kDeviceHotplug, "iissssb"},
    {signals::kFrameReceived, "sayiisx"},
    {signals::kStillImageSaved, "sis"},
    {signals::kHardButtonPressed, "s"},
}};

}  // namespace ov::bus
