// Signal-safe code: runs inside the crash signal handler and the dump helper
// process. No allocation, no locks, no logging.

#include "proc_maps.h"

#include <cstring>

namespace crash::minidump {
namespace {

// Turns the text of a maps file into an array of Mapping entries and looks up addresses in it.
// parseProcMaps cuts the text at newlines and hands each line to parseLine, whose helpers take the
// cursor by reference, so each picks up where the one before stopped. They all check the end they
// are given, so a line cut short yields zero or empty fields. The entries' paths point into the
// text, which must outlive them.
uint64_t parseHex(const char*& cursor, const char* end)
{
    uint64_t value = 0;
    for (; cursor < end; ++cursor) {
        const char c = *cursor;
        int digit;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        } else {
            break;
        }
        value = value * 16 + static_cast<uint64_t>(digit);
    }
    return value;
}

void skip(const char*& cursor, const char* end, char c)
{
    while (cursor < end && *cursor == c) {
        ++cursor;
    }
}

void skipField(const char*& cursor, const char* end)
{
    while (cursor < end && *cursor != ' ') {
        ++cursor;
    }
}

// One line: "start-end perms offset dev inode   path".
Mapping parseLine(const char* cursor, const char* lineEnd)
{
    Mapping m;
    m.start = parseHex(cursor, lineEnd);
    skip(cursor, lineEnd, '-');
    m.end = parseHex(cursor, lineEnd);
    skip(cursor, lineEnd, ' ');
    for (int i = 0; i < 4 && cursor < lineEnd; ++i) {
        m.permissions[i] = *cursor++;
    }
    skip(cursor, lineEnd, ' ');
    m.offset = parseHex(cursor, lineEnd);
    skip(cursor, lineEnd, ' ');
    skipField(cursor, lineEnd);  // device
    skip(cursor, lineEnd, ' ');
    for (; cursor < lineEnd && *cursor >= '0' && *cursor <= '9'; ++cursor) {
        m.inode = m.inode * 10 + static_cast<uint64_t>(*cursor - '0');
    }
    skip(cursor, lineEnd, ' ');
    m.path = cursor;
    m.pathLength = static_cast<std::size_t>(lineEnd - cursor);
    static constexpr char kDeleted[] = " (deleted)";
    constexpr std::size_t kDeletedLength = sizeof kDeleted - 1;
    // Ten characters come off, so "/lib/x (deleted)" goes from length 16 to 6. The length test
    // comes first so that memcmp cannot read before the path.
    if (m.pathLength > kDeletedLength && std::memcmp(lineEnd - kDeletedLength, kDeleted, kDeletedLength) == 0) {
        m.pathLength -= kDeletedLength;
    }
    return m;
}

}  // namespace

std::size_t parseProcMaps(const char* text, std::size_t length, Mapping* out, std::size_t capacity)
{
    const char* cursor = text;
    const char* const end = text + length;
    std::size_t count = 0;
    while (cursor < end && count < capacity) {
        const char* lineEnd =
            static_cast<const char*>(std::memchr(cursor, '\n', static_cast<std::size_t>(end - cursor)));
        if (lineEnd == nullptr) {
            lineEnd = end;
        }
        const Mapping m = parseLine(cursor, lineEnd);
        // An empty line leaves both values at 0, so it is dropped here too and its output slot is
        // reused.
        if (m.end > m.start) {
            out[count++] = m;
        }
        cursor = lineEnd + 1;
    }
    return count;
}

// Scans linearly and returns a pointer into the caller's array. Ranges are half-open: with
// 0x1000-0x2000 followed by 0x2000-0x3000, address 0x2000 gives the second.
const Mapping* findMapping(const Mapping* mappings, std::size_t count, uint64_t address)
{
    for (std::size_t i = 0; i < count; ++i) {
        if (mappings[i].contains(address)) {
            return &mappings[i];
        }
    }
    return nullptr;
}

}  // namespace crash::minidump
