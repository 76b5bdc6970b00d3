#include "device_lease_coordinator.h"

#include <uuid/uuid.h>

namespace device_daemon {

namespace {

constexpr const char* kStateOpening = "opening";
constexpr const char* kStateOpened = "opened";

// A fresh random UUID in its canonical upper-case text form (8-4-4-4-12).
std::string newLeaseToken()
{
    uuid_t uuid;
    uuid_generate_random(uuid);
    char text[37];  // 36 characters and the terminator
    uuid_unparse_upper(uuid, text);
    return std::string(text, 36);
}

// Appends `value` as the inside of a JSON string: quotation mark and reverse
// solidus get a reverse solidus, control characters become \u00xx with
// lower-case digits, every other byte is copied (the device key is client text,
// and every other client parses this answer).
void appendJsonEscaped(std::string& out, const std::string& value)
{
    static constexpr char kHex[] = "0123456789abcdef";
    for (char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20) {
            out += "\\u00";
            out += kHex[byte >> 4];
            out += kHex[byte & 0x0F];
        } else {
            out += c;
        }
    }
}

}  // namespace

std::string DeviceLeaseCoordinator::acquire(const std::string& ownerId, const std::string& deviceKey,
                                            const std::string& transport)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (!leaseToken.empty()) {
        if (ownerId == this->ownerId && deviceKey == this->deviceKey && transport == this->transport)
            return leaseToken;
        return {};
    }
    leaseToken = newLeaseToken();
    this->ownerId = ownerId;
    this->deviceKey = deviceKey;
    this->transport = transport;
    state = kStateOpening;
    return leaseToken;
}

bool DeviceLeaseCoordinator::confirm(const std::string& ownerId, const std::string& token)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (!heldBy(ownerId, token))
        return false;
    state = kStateOpened;
    return true;
}

bool DeviceLeaseCoordinator::release(const std::string& ownerId, const std::string& token)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (!heldBy(ownerId, token))
        return false;
    clear();
    return true;
}

void DeviceLeaseCoordinator::releaseOwner(const std::string& ownerId)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (!leaseToken.empty() && ownerId == this->ownerId)
        clear();
}

std::string DeviceLeaseCoordinator::query() const
{
    std::lock_guard<std::mutex> lock(mutex);
    if (leaseToken.empty())
        return "{}";
    std::string json = "{\"deviceKey\":\"";
    appendJsonEscaped(json, deviceKey);
    json += "\",\"transport\":\"";
    appendJsonEscaped(json, transport);
    json += "\",\"state\":\"";
    appendJsonEscaped(json, state);
    json += "\"}";
    return json;
}

bool DeviceLeaseCoordinator::heldBy(const std::string& owner, const std::string& token) const
{
    return !leaseToken.empty() && owner == ownerId && token == leaseToken;
}

void DeviceLeaseCoordinator::clear()
{
    ownerId.clear();
    leaseToken.clear();
    deviceKey.clear();
    transport.clear();
    state.clear();
}

DeviceLeaseCoordinator& deviceLeaseCoordinator()
{
    static DeviceLeaseCoordinator coordinator;
    return coordinator;
}

}  // namespace device_daemon
