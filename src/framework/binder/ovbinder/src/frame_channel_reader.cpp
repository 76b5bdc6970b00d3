/*
 * Reads frames in place from a one-slot channel that another process fills. waitFrame() takes a
 * count from notEmpty_ and sets holding_, the picture getters work only while that flag is set,
 * and release() clears it and posts empty_ so the writer can fill the slot again.
 */
#include "frame_channel_reader.h"

#include <stdexcept>
#include <string>

namespace ov::binder {

FrameChannelReader::FrameChannelReader(const std::string& shmName, const std::string& semNotEmptyName,
                                       const std::string& semEmptyName)
    : memory_(std::make_unique<SharedMemory>(shmName, 0, false, std::nullopt, MapPopulation::kPrefault)),
      notEmpty_(std::make_unique<Semaphore>(semNotEmptyName, 0, false)),
      empty_(std::make_unique<Semaphore>(semEmptyName, 0, false)) {}

FrameChannelReader::~FrameChannelReader() {
    try {
        release();
    } catch (const std::exception&) {
        // The semaphore is gone or broken; nobody is left to give the slot to.
    }
}

bool FrameChannelReader::waitFrame(std::chrono::milliseconds timeout) {
    // The writer needs empty_ before it can fill the slot, so waiting while still holding it would
    // only run into the timeout.
    release();
    holding_ = notEmpty_->timed_wait(timeout);
    return holding_;
}

void FrameChannelReader::release() {
    if (!holding_) {
        return;
    }
    // Cleared before the post, so if post() throws, a later release() or the destructor does not
    // post a second time.
    holding_ = false;
    empty_->post();
}

void FrameChannelReader::requireFrame() const {
    if (!holding_) {
        throw std::logic_error("FrameChannelReader: no frame is held (waitFrame first)");
    }
}

std::span<const uint8_t> FrameChannelReader::bgrFrame(int width, int height) const {
    requireFrame();
    const auto bytes = bgrFrameBytes(width, height);
    if (!bytes) {
        throw FrameFormatError("BGR frame size " + std::to_string(width) + "x" + std::to_string(height) +
                               " is not a picture size");
    }
    // For example, 1920x1080 needs 6,220,800 bytes; a smaller slot throws here, before a span
    // could reach past the mapping.
    if (*bytes > capacity()) {
        throw FrameFormatError("BGR frame of " + std::to_string(width) + "x" + std::to_string(height) +
                               " needs " + std::to_string(*bytes) + " bytes but the frame slot holds " +
                               std::to_string(capacity()));
    }
    return {memory_->getData(), static_cast<std::size_t>(*bytes)};
}

MjpegFrameView FrameChannelReader::mjpegFrame() const {
    requireFrame();
    return readMjpegFrameRecord(memory_->getData(), capacity());
}

}  // namespace ov::binder
