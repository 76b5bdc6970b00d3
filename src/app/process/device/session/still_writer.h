#pragma once
// StillWriter: the still thread's work on one still frame taken from the
// queue. With the settings current when the frame is taken, it saves the
// frame in the save directory as "base_" + local time (YYYYMMDDhhmmss and
// milliseconds) + "_" + number + "_original.jpg": singly, numbered by the
// frame's sequence, or in pairs (pair mode), the first frame of a pair held
// until the second comes, the larger of the two saved as the original and the
// other as "..._laser.jpg", numbered by the still sequence / 2. Files are
// made exclusively, with the rights of the client that named the directory
// (else the one that started the stream), never through a name that exists:
// a taken name gives the next free alternative ("-1", "-2", ... before the
// ending). Every save is logged; what a save yields is for the caller to
// announce.
//
// Thread rules: the still thread only (it owns the pair state); the next
// still thread of the session starts after the previous one was joined.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/client_identity.h"

namespace spdlog {
class logger;
}

namespace device_helper {

class StillQueue;
class StillSettingsSlot;
struct StillFrame;

class StillWriter {
public:
    // What a save yields to announce: the file, or a pair's common prefix.
    struct Saved {
        const char* kind;  // "single" or "pair"
        int32_t index;  // the still's sequence, or the pair's index
        std::string path;
    };

    // `stills` (for the pairs' numbering) and `settings` outlive the writer.
    StillWriter(const StillQueue& stills, const StillSettingsSlot& settings, std::shared_ptr<spdlog::logger> logger);

    // Saves `still` (taking its bytes) as described above. Nothing to
    // announce for a single still that could not be saved (logged) or for
    // the first frame of a pair.
    std::optional<Saved> save(StillFrame& still, const std::optional<ClientIdentity>& streamClient);

private:
    std::optional<Saved> saveSingle(StillFrame& still, const std::string& base,
                                    const std::optional<ClientIdentity>& client);
    std::optional<Saved> saveOfPair(StillFrame& still, const std::string& base,
                                    const std::optional<ClientIdentity>& client);

    const StillQueue& stills_;
    const StillSettingsSlot& settings_;
    const std::shared_ptr<spdlog::logger> logger_;
    int32_t pairState = 0;  // 0: no first image held; 1: the first image of a pair held
    std::vector<uint8_t> pairFirstImage;
};

}  // namespace device_helper
