#pragma once
// Daemon side of a streaming camera's frame channel (the reader's side is
// FrameChannelReader): the segment, the two semaphores and their names, made
// at a stream start and destroyed at its stop, and the slot protocol of the
// one thread that writes frames.
//
//   channel.create(suffix, capacity, owner, replaceLeftovers);  // a start
//   if (channel.claimSlot()) {            // per frame; false: the reader is busy
//       ... write into channel.slot() ...
//       channel.publish();                // or giveBack() when nothing was written
//   }
//   channel.close();                      // a stop
//
// Names: "cap_shm_", "cap_sn_" and "cap_se_" followed by the suffix, without
// the "/" the objects put in front. They are set by create() and stay after
// close(), until the next create().
//
// Thread rules: create(), close() and removeNames() by the channel's owner
// while no frame is written; the slot operations by the one thread that
// writes frames (or the owner while none does); wakeWriter() by any thread
// while the objects exist.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ipc_utils.h"

namespace ov::binder {

class FrameChannelWriter {
public:
    enum class Object { kSegment, kSemNotEmpty, kSemEmpty };
    // Told of each object as it is made or destroyed, with its name.
    using Observer = std::function<void(Object object, const std::string& name)>;
    // Which object goes first when the channel is closed.
    enum class CloseOrder {
        kSemaphoresFirst,  // semNotEmpty, semEmpty, then the segment: a stream's stop
        kSegmentFirst,  // the segment, semNotEmpty, then semEmpty: a start undone, a camera closed
    };

    FrameChannelWriter() = default;
    FrameChannelWriter(const FrameChannelWriter&) = delete;
    FrameChannelWriter& operator=(const FrameChannelWriter&) = delete;

    // Names the channel after `suffix`, then makes the segment with room for
    // `capacity` bytes, semNotEmpty with count 0 and semEmpty with count 1,
    // in that order, for `owner` (none: the process's own user); with
    // `replaceLeftovers`, whatever holds a name is removed before its object
    // is made. `created` hears of each object once it exists. Throws what
    // SharedMemory and Semaphore throw (NameTakenError: another user holds a
    // name); the objects made until then stay for close(). The channel must
    // hold no objects.
    void create(const std::string& suffix, uint64_t capacity, const std::optional<Owner>& owner, bool replaceLeftovers,
                const Observer& created = {});
    // Destroys the objects that exist, in `order`, which removes their names;
    // `closed` hears of each. The names stay.
    void close(CloseOrder order, const Observer& closed = {});
    // Removes the three names now (the stream has ended: a reader learns it
    // from the segment's name) and keeps the objects until close(). All three
    // objects must exist.
    void removeNames();

    const std::string& shmName() const { return shmName_; }
    const std::string& semNotEmptyName() const { return semNotEmptyName_; }
    const std::string& semEmptyName() const { return semEmptyName_; }

    // The objects, null while they do not exist.
    SharedMemory* shm() const { return shm_.get(); }
    Semaphore* semNotEmpty() const { return semNotEmpty_.get(); }
    Semaphore* semEmpty() const { return semEmpty_.get(); }

    // --- the slot, for the thread that writes frames; the objects must exist
    // Takes the slot if the reader has given it back (semEmpty); false when
    // the reader still holds it.
    bool claimSlot() { return semEmpty_->try_wait(); }
    // The claimed slot's bytes: capacity() of them, or null.
    uint8_t* slot() const { return shm_->getData(); }
    uint64_t capacity() const { return shm_->getSize(); }
    // Hands the claimed slot, now holding a frame, to the reader (semNotEmpty).
    void publish() { semNotEmpty_->post(); }
    // Gives the claimed slot back unwritten (semEmpty).
    void giveBack() { semEmpty_->post(); }

    // Wakes a writer waiting for the slot, so that it sees a stop request:
    // posts semEmpty once. False when there is no semEmpty. Throws what a
    // failed post throws.
    bool wakeWriter();

private:
    std::string shmName_;
    std::string semNotEmptyName_;
    std::string semEmptyName_;
    std::unique_ptr<SharedMemory> shm_;
    std::unique_ptr<Semaphore> semNotEmpty_;
    std::unique_ptr<Semaphore> semEmpty_;
};

}  // namespace ov::binder
