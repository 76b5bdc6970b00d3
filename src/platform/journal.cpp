#include "platform/journal.h"

#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>

#include <systemd/sd-journal.h>

#include "platform/system_log.h"

namespace ov::platform {
namespace {

bool isLowerHex(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

bool isWordCharacter(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

bool endsSerial(char c)
{
    return std::strchr(" \t\r\n'\",;)]}", c) != nullptr;
}

// Four lower-case hexadecimal digits at `at`.
bool hexQuad(std::string_view text, std::size_t at)
{
    if (at + 4 > text.size()) {
        return false;
    }
    for (std::size_t i = at; i < at + 4; ++i) {
        if (!isLowerHex(text[i])) {
            return false;
        }
    }
    return true;
}

std::string field(std::string_view name, std::string_view value)
{
    std::string text;
    text.reserve(name.size() + 1 + value.size());
    text.append(name).append("=").append(value);
    return text;
}

}  // namespace

bool standardErrorIsJournal()
{
    const char* stream = std::getenv("JOURNAL_STREAM");
    if (stream == nullptr) {
        return false;
    }
    struct stat st { };
    if (::fstat(STDERR_FILENO, &st) != 0) {
        return false;
    }
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) == stream;
}

std::string_view findDeviceId(std::string_view text)
{
    for (std::size_t at = 0; at + 9 <= text.size(); ++at) {
        if ((at > 0 && isWordCharacter(text[at - 1])) || !hexQuad(text, at) || text[at + 4] != ':' ||
            !hexQuad(text, at + 5)) {
            continue;
        }
        std::size_t end = at + 9;
        if (end < text.size() && text[end] == ':') {
            std::size_t serialEnd = end + 1;
            while (serialEnd < text.size() && !endsSerial(text[serialEnd])) {
                ++serialEnd;
            }
            if (serialEnd > end + 1) {
                end = serialEnd;
            }
        } else if (end < text.size() && isWordCharacter(text[end])) {
            continue;  // part of a longer word
        }
        return text.substr(at, end - at);
    }
    return {};
}

bool sendToJournal(int priority, std::string_view message)
{
    const std::string_view deviceId = findDeviceId(message);
    const std::string fields[] = {
        field("MESSAGE", message),
        field("PRIORITY", std::to_string(priority)),
        field("SYSLOG_IDENTIFIER", kSystemLogIdentifier),
        field("TID", std::to_string(static_cast<long>(::syscall(SYS_gettid)))),
        deviceId.empty() ? std::string() : field(kJournalDeviceIdField, deviceId),
    };
    iovec vectors[std::size(fields)];
    int count = 0;
    for (const std::string& text : fields) {
        if (!text.empty()) {
            vectors[count++] = {const_cast<char*>(text.data()), text.size()};
        }
    }
    return sd_journal_sendv(vectors, count) >= 0;
}

}  // namespace ov::platform
