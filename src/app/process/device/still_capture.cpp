// Still images: the still settings, raw-capture requests, and the still
// thread that saves still frames as JPEG files (singly or as pairs), tells the
// camera after each save and announces the files.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <spdlog/spdlog.h>

#include "client_identity.h"
#include "device_helper_service_impl.h"
#include "platform/log_text.h"
#include "platform/unique_fd.h"
#include "uvc_control_request.h"

namespace device_helper {

namespace {

constexpr std::chrono::milliseconds kStillWait{200};
constexpr mode_t kSaveDirectoryMode = 0755;
constexpr mode_t kStillFileMode = 0644;
// The File-validate control: unit 1, selector 13.
constexpr uint8_t kFileValidateUnit = 1;
constexpr uint8_t kFileValidateSelector = 13;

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

// Writes one still file with the client's rights (the daemon's own when there
// is no client), never through a symbolic link and only into a regular file:
// a FIFO or device planted at the name is opened without waiting (a FIFO
// nobody reads would hold the still thread, and with it every stop and
// close of the session, for good) and refused. A file that cannot be written
// completely is removed again: no half picture is left behind under a name
// the client is told about.
bool writeStillFile(const std::string& name, const std::vector<uint8_t>& data,
                    const std::optional<ClientIdentity>& client)
{
    ScopedClientRights rights(client);
    if (!rights.active()) {
        return false;
    }
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                          kStillFileMode);
    if (fd < 0) {
        return false;
    }
    struct stat info { };
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return false;
    }
    size_t done = 0;
    bool ok = true;
    while (done < data.size()) {
        const ssize_t written = ::write(fd, data.data() + done, data.size() - done);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            ok = false;
            break;
        }
        done += static_cast<size_t>(written);
    }
    if (::close(fd) != 0) {
        ok = false;
    }
    if (!ok) {
        ::unlink(name.c_str());
    }
    return ok;
}

}  // namespace

void DeviceHelperServiceImpl::setStillImageInStream(const std::string& deviceId, int streamWidth, int streamHeight,
                                                    const std::string& savePath, bool pairImage)
{
    setStillImageInStreamFor(std::nullopt, deviceId, streamWidth, streamHeight, savePath, pairImage);
}

void DeviceHelperServiceImpl::setStillImageInStreamFor(const std::optional<ClientIdentity>& client,
                                                       const std::string& deviceId, int streamWidth,
                                                       int streamHeight, const std::string& savePath,
                                                       bool pairImage)
{
    SessionRef session = getSession(deviceId);
    if (!session) {
        return;
    }
    auto settings = std::make_shared<Session::StillSettings>();
    settings->stillInStream = true;
    settings->stillStreamWidth = streamWidth;
    settings->stillStreamHeight = streamHeight;
    settings->stillSavePath = savePath;
    settings->pairImage = pairImage;
    settings->client = client;
    session->publishStillSettings(std::move(settings));

    if (!savePath.empty()) {
        // One level, with the client's rights; an existing directory is fine.
        ScopedClientRights rights(client);
        if (rights.active()) {
            ::mkdir(savePath.c_str(), kSaveDirectoryMode);
        } else {
            logger->warn("[setStillImageInStream] Could not act with the rights of the client for {}: errno={}",
                         ov::platform::logText(deviceId), rights.error());
        }
    }
    logger->info("[setStillImageInStream] device={}, streamSize={}x{}, savePath={}, pairImage={}",
                 ov::platform::logText(deviceId), streamWidth, streamHeight, ov::platform::logText(savePath),
                 pairImage);
}

void DeviceHelperServiceImpl::requestRawCapture(const std::string& deviceId)
{
    SessionRef session = getSession(deviceId);
    if (session) {
        session->rawCaptureRequested.store(true);
    }
}

void DeviceHelperServiceImpl::sendFileValidate(Session& session, const char* kind)
{
    std::array<uint8_t, fileValidatePayload.size()> payload = fileValidatePayload;
    std::shared_lock<std::shared_mutex> handleLock(session.handleMutex);
    if (session.deviceHandle == nullptr) {
        return;
    }
    const int result = uvcSetControl(session.deviceHandle, kFileValidateUnit, kFileValidateSelector, payload.data(),
                                     static_cast<uint16_t>(payload.size()), controlRequestTimeout);
    logger->info("[stillNotifyThread] File-validate sent ({}), ret={}", kind, result);
}

void DeviceHelperServiceImpl::stillNotifyThreadFunc(Session* sessionPtr)
{
    Session& session = *sessionPtr;
    while (!session.stillThreadStop.load()) {
        Session::StillFrame still;
        {
            std::unique_lock<std::mutex> lock(session.stillMutex);
            session.stillCv.wait_until(lock, std::chrono::steady_clock::now() + kStillWait, [&session] {
                return !session.stillQueue.empty() || session.stillThreadStop.load();
            });
            if (session.stillThreadStop.load()) {
                break;  // queued stills wait for the next stream
            }
            if (session.stillQueue.empty()) {
                continue;
            }
            still = std::move(session.stillQueue.front());
            session.stillQueue.pop_front();
        }

        const std::string stamp = stillTimestamp();
        // The settings as they are now, when the frame is taken.
        const std::shared_ptr<const Session::StillSettings> settings = session.stillSettings();
        // Files are made for the client that named the directory, else for
        // the one that started the stream.
        const std::optional<ClientIdentity>& client = settings->client ? settings->client : session.streamClient;
        const std::string base = settings->stillSavePath + "/base_" + stamp + "_";

        if (!settings->pairImage) {
            const std::string name = base + std::to_string(still.sequence) + "_original.jpg";
            if (!writeStillFile(name, still.data, client)) {
                logger->error("[stillNotifyThread] Failed to save still image: {}", name);
                continue;
            }
            logger->info("[stillNotifyThread] Saved still image: {} ({} bytes)", name, still.data.size());
            sendFileValidate(session, "single");
            invokeCallback([&](IDeviceHelperCallback& cb) {
                cb.onStillImageReceived(session.deviceId, still.sequence, name);
            });
            continue;
        }

        if (session.pairState == 0) {
            const size_t bytes = still.data.size();
            session.pairFirstImage = std::move(still.data);
            session.pairState = 1;
            logger->info("[stillNotifyThread] Pair accumulation: first frame received ({} bytes), waiting for second",
                         bytes);
            continue;
        }

        int32_t sequence = 0;
        {
            std::lock_guard<std::mutex> lock(session.stillMutex);
            sequence = session.stillSequence;
        }
        const int32_t pairIndex = sequence / 2;
        // The larger picture is the original; of two equal ones, the first.
        const bool firstIsOriginal = session.pairFirstImage.size() >= still.data.size();
        const std::vector<uint8_t>& original = firstIsOriginal ? session.pairFirstImage : still.data;
        const std::vector<uint8_t>& laser = firstIsOriginal ? still.data : session.pairFirstImage;
        const std::string pairBase = base + std::to_string(pairIndex);
        const std::string originalName = pairBase + "_original.jpg";
        const std::string laserName = pairBase + "_laser.jpg";
        const size_t originalBytes = writeStillFile(originalName, original, client) ? original.size() : 0;
        const size_t laserBytes = writeStillFile(laserName, laser, client) ? laser.size() : 0;
        logger->info("[stillNotifyThread] Pair saved: {} ({} bytes) + {} ({} bytes)", originalName, originalBytes,
                     laserName, laserBytes);
        session.pairState = 0;
        std::vector<uint8_t>().swap(session.pairFirstImage);
        sendFileValidate(session, "pair");
        invokeCallback([&](IDeviceHelperCallback& cb) {
            cb.onStillImageReceived(session.deviceId, pairIndex, pairBase);
        });
    }
}

}  // namespace device_helper
