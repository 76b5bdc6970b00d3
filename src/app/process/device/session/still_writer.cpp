// Still images: the still thread's saving of still frames as JPEG files,
// singly or as pairs, exclusively and with the client's rights.

#include "still_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <utility>

#include <spdlog/spdlog.h>

#include "platform/log_text.h"
#include "platform/unique_fd.h"
#include "still_queue.h"
#include "still_settings.h"

namespace device_helper {

namespace {

constexpr mode_t kStillFileMode = 0644;

// Local wall-clock time as 17 digits: YYYYMMDDhhmmss and milliseconds.
std::string stillTimestamp()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tm local{};
    localtime_r(&now.tv_sec, &local);
    char text[64];
    std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02d%03ld", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, (now.tv_nsec / 1000 / 1000) % 1000);
    return text;
}

// A still file name's alternatives when it is taken: the stem itself, then
// the stem with "-1", "-2", ... appended (before the "_original.jpg" or
// "_laser.jpg" ending), up to this many in all.
constexpr int kStillNameChoices = 100;

std::string stillStem(const std::string& stem, int choice)
{
    return choice == 0 ? stem : stem + "-" + std::to_string(choice);
}

enum class Creation { kCreated, kTaken, kFailed };

// Makes `name` as a new regular file, never opening what is there already:
// a file another user planted for the still (to read the picture), a link or
// a FIFO. The caller acts with the client's rights.
Creation createStillFile(const std::string& name, ov::platform::UniqueFd& fd)
{
    const int opened =
        ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, kStillFileMode);
    const int error = errno;
    fd.reset(opened);
    if (fd) {
        return Creation::kCreated;
    }
    return error == EEXIST ? Creation::kTaken : Creation::kFailed;
}

// Removes `name` when it still names the file open at `fd`, a file this
// thread has just made; whatever has taken the name meanwhile stays.
void removeOwnFile(const std::string& name, int fd)
{
    struct stat made { };
    struct stat named { };
    if (::fstat(fd, &made) == 0 && ::lstat(name.c_str(), &named) == 0 && made.st_dev == named.st_dev &&
        made.st_ino == named.st_ino) {
        ::unlink(name.c_str());
    }
}

// Writes `data` into the file just made at `fd` and closes it. A file that
// cannot be written completely is removed again: no half picture is left
// behind under a name the client is told about.
bool fillStillFile(const std::string& name, ov::platform::UniqueFd fd, const std::vector<uint8_t>& data)
{
    size_t done = 0;
    bool ok = true;
    while (done < data.size()) {
        const ssize_t written = ::write(fd.get(), data.data() + done, data.size() - done);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            ok = false;
            break;
        }
        done += static_cast<size_t>(written);
    }
    if (!ok) {
        removeOwnFile(name, fd.get());
        return false;
    }
    if (fd.close() != 0) {
        ::unlink(name.c_str());  // closed: the name was ours a moment ago
        return false;
    }
    return true;
}

// Saves a single still under stem + "_original.jpg", or the first free of its
// alternatives. The file name, or nothing when it could not be saved.
std::optional<std::string> saveSingleStill(const std::string& stem, const std::vector<uint8_t>& data)
{
    for (int choice = 0; choice < kStillNameChoices; ++choice) {
        const std::string name = stillStem(stem, choice) + "_original.jpg";
        ov::platform::UniqueFd fd;
        const Creation created = createStillFile(name, fd);
        if (created == Creation::kTaken) {
            continue;
        }
        if (created == Creation::kFailed || !fillStillFile(name, std::move(fd), data)) {
            return std::nullopt;
        }
        return name;
    }
    return std::nullopt;
}

// Where a pair went: its stem (announced to the client, which appends the two
// endings) and the bytes written into each file (0 for a file not saved).
struct SavedPair {
    std::string stem;
    size_t originalBytes = 0;
    size_t laserBytes = 0;
};

// Saves a pair under stem + "_original.jpg" and stem + "_laser.jpg", or the
// first alternative of the stem under which both names are free: the client
// finds both files by one stem. A file that cannot be made for another reason
// (the directory refuses it) is skipped; the pair is saved as far as it goes.
SavedPair savePair(const std::string& stem, const std::vector<uint8_t>& original, const std::vector<uint8_t>& laser)
{
    for (int choice = 0; choice < kStillNameChoices; ++choice) {
        SavedPair saved{stillStem(stem, choice)};
        const std::string originalName = saved.stem + "_original.jpg";
        const std::string laserName = saved.stem + "_laser.jpg";
        ov::platform::UniqueFd originalFd;
        const Creation originalCreated = createStillFile(originalName, originalFd);
        if (originalCreated == Creation::kTaken) {
            continue;
        }
        ov::platform::UniqueFd laserFd;
        if (createStillFile(laserName, laserFd) == Creation::kTaken) {
            if (originalFd) {
                removeOwnFile(originalName, originalFd.get());
            }
            continue;
        }
        if (originalFd && fillStillFile(originalName, std::move(originalFd), original)) {
            saved.originalBytes = original.size();
        }
        if (laserFd && fillStillFile(laserName, std::move(laserFd), laser)) {
            saved.laserBytes = laser.size();
        }
        return saved;
    }
    return SavedPair{stem};
}

}  // namespace

StillWriter::StillWriter(const StillQueue& stills, const StillSettingsSlot& settings,
                         std::shared_ptr<spdlog::logger> logger)
    : stills_(stills), settings_(settings), logger_(std::move(logger))
{
}

std::optional<StillWriter::Saved> StillWriter::save(StillFrame& still,
                                                    const std::optional<ClientIdentity>& streamClient)
{
    const std::string stamp = stillTimestamp();
    // The settings as they are now, when the frame is taken.
    const std::shared_ptr<const StillSettings> settings = settings_.current();
    // Files are made for the client that named the directory, else for the
    // one that started the stream.
    const std::optional<ClientIdentity>& client = settings->client ? settings->client : streamClient;
    const std::string base = settings->stillSavePath + "/base_" + stamp + "_";
    return settings->pairImage ? saveOfPair(still, base, client) : saveSingle(still, base, client);
}

std::optional<StillWriter::Saved> StillWriter::saveSingle(StillFrame& still, const std::string& base,
                                                          const std::optional<ClientIdentity>& client)
{
    const std::string stem = base + std::to_string(still.sequence);
    std::optional<std::string> name;
    {
        // Files are made with the client's rights, or not at all.
        ScopedClientRights rights(client);
        if (rights.active()) {
            name = saveSingleStill(stem, still.data);
        }
    }
    if (!name) {
        logger_->error("[stillNotifyThread] Failed to save still image: {}",
                       ov::platform::logText(stem + "_original.jpg"));
        return std::nullopt;
    }
    logger_->info("[stillNotifyThread] Saved still image: {} ({} bytes)", ov::platform::logText(*name),
                  still.data.size());
    return Saved{"single", still.sequence, *name};
}

std::optional<StillWriter::Saved> StillWriter::saveOfPair(StillFrame& still, const std::string& base,
                                                          const std::optional<ClientIdentity>& client)
{
    if (pairState == 0) {
        const size_t bytes = still.data.size();
        pairFirstImage = std::move(still.data);
        pairState = 1;
        logger_->info("[stillNotifyThread] Pair accumulation: first frame received ({} bytes), waiting for second",
                      bytes);
        return std::nullopt;
    }

    const int32_t pairIndex = stills_.sequence() / 2;
    // The larger picture is the original; of two equal ones, the first.
    const bool firstIsOriginal = pairFirstImage.size() >= still.data.size();
    const std::vector<uint8_t>& original = firstIsOriginal ? pairFirstImage : still.data;
    const std::vector<uint8_t>& laser = firstIsOriginal ? still.data : pairFirstImage;
    SavedPair saved{base + std::to_string(pairIndex)};
    {
        ScopedClientRights rights(client);
        if (rights.active()) {
            saved = savePair(saved.stem, original, laser);
        }
    }
    logger_->info("[stillNotifyThread] Pair saved: {} ({} bytes) + {} ({} bytes)",
                  ov::platform::logText(saved.stem + "_original.jpg"), saved.originalBytes,
                  ov::platform::logText(saved.stem + "_laser.jpg"), saved.laserBytes);
    pairState = 0;
    std::vector<uint8_t>().swap(pairFirstImage);
    return Saved{"pair", pairIndex, saved.stem};
}

}  // namespace device_helper
