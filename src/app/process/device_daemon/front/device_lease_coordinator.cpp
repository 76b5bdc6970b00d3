#include "device_lease_coordinator.h"

#include <uuid/uuid.h>

#include "platform/utf8_text.h"

namespace device_daemon {

using ov::platform::utf8SequenceLength;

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
// lower-case digits, each byte that starts no well-formed UTF-8 sequence
// becomes U+FFFD, and every other byte is copied (the device key is client
// text or a camera's serial, and every other client parses this answer, which
// JSON and the bus both require to be UTF-8).
void appendJsonEscaped(std::string& out, const std::string& value)
{
    static constexpr char kHex[] = "0123456789abcdef";
    static constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD
    for (std::size_t i = 0; i < value.size();) {
        const char c = value[i];
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20) {
            out += "\\u00";
            out += kHex[byte >> 4];
            out += kHex[byte & 0x0F];
        } else if (byte >= 0x80) {
            const std::size_t length = utf8SequenceLength(value, i);
            if (length == 0) {
                out += kReplacement;
                ++i;
            } else {
                out.append(value, i, length);
                i += length;
            }
            continue;
        } else {
            out += c;
        }
        ++i;
    }
}

}  // namespace

std::string DeviceLeaseCoordinator::acquire(const std::string& ownerId, const std::string& deviceKey,
                                            const std::string& transport)
{
    if (deviceKey.size() > kMaxTextBytes || transport.size() > kMaxTextBytes)
        return {};
    ov::MutexLocker lock(mutex);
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
    ov::MutexLocker lock(mutex);
    if (!heldBy(ownerId, token))
        return false;
    state = kStateOpened;
    return true;
}

bool DeviceLeaseCoordinator::release(const std::string& ownerId, const std::string& token)
{
    ov::MutexLocker lock(mutex);
    if (!heldBy(ownerId, token))
        return false;
    clear();
    return true;
}

void DeviceLeaseCoordinator::releaseOwner(const std::string& ownerId)
{
    ov::MutexLocker lock(mutex);
    if (!leaseToken.empty() && ownerId == this->ownerId)
        clear();
}

std::string DeviceLeaseCoordinator::query() const
{
    ov::MutexLocker lock(mutex);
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
