#pragma once
// The failures of the daemon's calls as DeviceHelperError: a bus error of a
// call, told apart by what the bus said and by how the call ended; and the
// lease-busy error, which names the holder's camera by its device id.

#include <sdbus-c++/Error.h>

#include <string>

#include "orvel/device_helper_client.h"

namespace orvel {

// How a call that failed ended.
struct CallEnd {
    // The call waited its whole time-out: the daemon did not answer.
    bool timedOut = false;
    // The bus connection is gone (the call could not be sent, or its answer
    // never can come).
    bool busLost = false;
    // The time-out the call had, in seconds (for the message).
    long timeoutSeconds = 0;
};

// Whether a bus error means that no answer came: the daemon went away, the
// bus connection broke or the time-out passed (CallEnd tells which).
bool isNoAnswer(const sdbus::Error& error);

DeviceHelperError fromBusError(const sdbus::Error& error, const CallEnd& end);

// kLeaseBusy for a lease held under `deviceKey` (empty: unknown holder);
// `state` ("opening", "opened") when known.
DeviceHelperError leaseBusyError(const std::string& deviceKey, const std::string& state);

}  // namespace orvel
