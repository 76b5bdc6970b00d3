#include "platform/output_rotation.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <utility>

#include "platform/unique_fd.h"

namespace ov::platform {
namespace {

constexpr mode_t kFileMode = 0644;

// The installed rotation: set at start-up, then only read. Never destroyed,
// so that a line logged while the process exits (a static destructor, an
// exit handler) finds it still there.
std::atomic<OutputRotation*> g_rotation{nullptr};

}  // namespace

OutputRotation::OutputRotation(std::vector<RotatedOutput> outputs, std::size_t maxBytes, std::size_t maxFiles)
    : maxBytes_(maxBytes), maxFiles_(maxFiles)
{
    for (RotatedOutput& output : outputs) {
        outputs_.push_back({std::move(output), static_cast<off_t>(maxBytes)});
    }
}

std::string OutputRotation::rotatedName(const std::string& path, std::size_t index)
{
    if (index == 0) {
        return path;
    }
    const std::size_t slash = path.rfind('/');
    const std::size_t dot = path.rfind('.');
    // No extension (or a leading dot only, as in ".hidden"): the number goes last.
    if (dot == std::string::npos || dot == 0 || (slash != std::string::npos && dot <= slash + 1)) {
        return path + "." + std::to_string(index);
    }
    return path.substr(0, dot) + "." + std::to_string(index) + path.substr(dot);
}

std::size_t OutputRotation::rotateIfNeeded()
{
    std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) {
        return 0;
    }
    std::size_t rotated = 0;
    for (Output& output : outputs_) {
        struct stat st { };
        if (::fstat(output.output.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < output.retryAt) {
            continue;
        }
        if (rotate(output)) {
            ++rotated;
            output.retryAt = static_cast<off_t>(maxBytes_);
        } else {
            output.retryAt = st.st_size + static_cast<off_t>(std::max<std::size_t>(maxBytes_ / 10, 1));
        }
    }
    return rotated;
}

bool OutputRotation::rotate(Output& output)
{
    const std::string& path = output.output.path;
    // The oldest kept file goes; each one moves up a place. Gaps (a file
    // removed by hand) are fine: a missing name is skipped.
    (void)::unlink(rotatedName(path, maxFiles_).c_str());
    for (std::size_t index = maxFiles_; index > 1; --index) {
        (void)::rename(rotatedName(path, index - 1).c_str(), rotatedName(path, index).c_str());
    }
    const std::string first = rotatedName(path, 1);
    if (maxFiles_ == 0) {
        (void)::unlink(path.c_str());
    } else if (::rename(path.c_str(), first.c_str()) != 0) {
        return false;
    }
    const UniqueFd fresh(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, kFileMode));
    if (!fresh) {
        // Keep writing to the full file under its own name.
        if (maxFiles_ != 0) {
            (void)::rename(first.c_str(), path.c_str());
        }
        return false;
    }
    (void)::fchmod(fresh.get(), kFileMode);
    int result;
    do {
        result = ::dup2(fresh.get(), output.output.fd);
    } while (result < 0 && errno == EINTR);
    return result >= 0;
}

void installOutputRotation(std::unique_ptr<OutputRotation> rotation)
{
    // Start-up only, so nobody is using the one replaced.
    delete g_rotation.exchange(rotation.release());
}

void checkOutputRotation()
{
    if (OutputRotation* rotation = g_rotation.load()) {
        rotation->rotateIfNeeded();
    }
}

}  // namespace ov::platform
