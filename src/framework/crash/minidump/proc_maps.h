#pragma once
// Signal-safe code: used by the minidump writer inside the crash signal
// handler and the dump helper process. No allocation, no locks, no logging.
//
// The mappings of a process as /proc/PID/maps lists them, parsed in place.

#include <cstddef>
#include <cstdint>

namespace crash::minidump {

struct Mapping {
    uint64_t start = 0;
    uint64_t end = 0;
    uint64_t offset = 0;  // file offset of `start`
    uint64_t inode = 0;
    char permissions[4] = {};  // "r-xp" and the like
    const char* path = nullptr;  // points into the parsed text; not terminated
    std::size_t pathLength = 0;  // without a trailing " (deleted)"

    bool readable() const { return permissions[0] == 'r'; }
    bool contains(uint64_t address) const { return address >= start && address < end; }
};

// Parses the text of a maps file (`length` bytes) into at most `capacity`
// entries and returns how many were filled. A last line without its newline
// (a read cut short) is still parsed; empty ranges are skipped.
std::size_t parseProcMaps(const char* text, std::size_t length, Mapping* out, std::size_t capacity);

// The mapping that contains `address`, or null.
const Mapping* findMapping(const Mapping* mappings, std::size_t count, uint64_t address);

}  // namespace crash::minidump
