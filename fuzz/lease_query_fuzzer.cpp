// The device lease's JSON answer for any device key and transport a client
// or a camera's serial can bring: always one JSON object, with exactly the
// three members, whose values read back as what was stored (bytes that are
// not UTF-8 as U+FFFD); a key or transport beyond the lease's bound is
// refused and leaves the lease free.

#include <fuzzer/FuzzedDataProvider.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "app/process/device_daemon/front/device_lease_coordinator.h"
#include "platform/utf8_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzedDataProvider input(data, size);
    const std::string deviceKey = input.ConsumeRandomLengthString();
    const std::string transport = input.ConsumeRemainingBytesAsString();

    device_daemon::DeviceLeaseCoordinator lease;
    const std::string token = lease.acquire("owner", deviceKey, transport);
    if (deviceKey.size() > device_daemon::DeviceLeaseCoordinator::kMaxTextBytes ||
        transport.size() > device_daemon::DeviceLeaseCoordinator::kMaxTextBytes) {
        if (!token.empty() || lease.query() != "{}")
            std::abort();
        return 0;
    }
    if (token.size() != 36)
        std::abort();
    for (const bool confirmed : {false, true}) {
        if (confirmed && !lease.confirm("owner", token))
            std::abort();
        const std::string answer = lease.query();
        if (!ov::platform::isValidUtf8(answer))
            std::abort();
        const nlohmann::json json = nlohmann::json::parse(answer);  // throws (and so fails) when not JSON
        if (!json.is_object() || json.size() != 3)
            std::abort();
        const std::string state = json.at("state").get<std::string>();
        if (state != (confirmed ? "opened" : "opening"))
            std::abort();
        // Valid UTF-8 comes back byte for byte.
        if (ov::platform::isValidUtf8(deviceKey) && json.at("deviceKey").get<std::string>() != deviceKey)
            std::abort();
        if (ov::platform::isValidUtf8(transport) && json.at("transport").get<std::string>() != transport)
            std::abort();
    }
    lease.releaseOwner("owner");
    if (lease.query() != "{}")
        std::abort();
    return 0;
}
