/*
 * Makes and destroys the three kernel objects of a frame channel. create() derives the names from
 * the suffix and builds segment, semNotEmpty and semEmpty one after the other, so a throw part way
 * leaves the earlier members set for close(). close() can therefore run on a half-built channel,
 * since it passes over null members.
 */
#include "frame_channel_writer.h"

#include <fcntl.h>
#include <semaphore.h>
#include <sys/mman.h>

namespace ov::binder {

void FrameChannelWriter::create(const std::string& suffix, uint64_t capacity, const std::optional<Owner>& owner,
                                bool replaceLeftovers, const Observer& created)
{
    shmName_ = "cap_shm_" + suffix;
    semNotEmptyName_ = "cap_sn_" + suffix;
    semEmptyName_ = "cap_se_" + suffix;
    const auto tell = [&created](Object object, const std::string& name) {
        if (created) {
            created(object, name);
        }
    };

    // A leftover that had been handed to another uid would fail SharedMemory's ownership check, so
    // its name is freed first. The unlink result is ignored because a missing name is the normal
    // case.
    if (replaceLeftovers) {
        ::shm_unlink(("/" + shmName_).c_str());
    }
    shm_ = std::make_unique<SharedMemory>(shmName_, capacity, true, owner);
    tell(Object::kSegment, shmName_);

    if (replaceLeftovers) {
        ::sem_unlink(("/" + semNotEmptyName_).c_str());
    }
    semNotEmpty_ = std::make_unique<Semaphore>(semNotEmptyName_, 0, true, owner);
    tell(Object::kSemNotEmpty, semNotEmptyName_);

    if (replaceLeftovers) {
        ::sem_unlink(("/" + semEmptyName_).c_str());
    }
    // Count 1 lets the first claimSlot() succeed before any reader has posted.
    semEmpty_ = std::make_unique<Semaphore>(semEmptyName_, 1, true, owner);
    tell(Object::kSemEmpty, semEmptyName_);
}

void FrameChannelWriter::close(CloseOrder order, const Observer& closed)
{
    const auto destroy = [&closed](auto& object, Object which, const std::string& name) {
        if (object) {
            object.reset();
            if (closed) {
                closed(which, name);
            }
        }
    };
    if (order == CloseOrder::kSegmentFirst) {
        destroy(shm_, Object::kSegment, shmName_);
    }
    destroy(semNotEmpty_, Object::kSemNotEmpty, semNotEmptyName_);
    destroy(semEmpty_, Object::kSemEmpty, semEmptyName_);
    // After kSegmentFirst shm_ is already null here, so the segment is neither destroyed nor
    // reported twice.
    destroy(shm_, Object::kSegment, shmName_);
}

void FrameChannelWriter::removeNames()
{
    shm_->removeName();
    semNotEmpty_->removeName();
    semEmpty_->removeName();
}

bool FrameChannelWriter::wakeWriter()
{
    if (!semEmpty_) {
        return false;
    }
    semEmpty_->post();
    return true;
}

}  // namespace ov::binder
