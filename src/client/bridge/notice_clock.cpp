/*
 * Pairs frames with notices by their running number, whichever of the two comes first. Both sides
 * write into rings indexed by number modulo kWindow, under one mutex, and the side that completes
 * a pair refreshes the lag used for frames still without a notice.
 */
#include "notice_clock.h"

#include <algorithm>

namespace bridge {
namespace {

constexpr std::int64_t kNsPerMs = 1000000;

}  // namespace

NoticeClock::NoticeClock(std::int64_t startMs) : startMs_(startMs) { }

void NoticeClock::noticeArrived(std::int64_t timestampMs)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (timestampMs < startMs_) {
        return;
    }
    ++notices_;
    noticeMs_[notices_ % kWindow] = timestampMs;
    learnLag(notices_);
}

void NoticeClock::learnLag(std::uint64_t sequence)
{
    // The frame must have been taken, and still be in the window.
    if (sequence <= taken_ && taken_ - sequence < kWindow) {
        // Taken at 5000700000 ns with a notice of 5000 ms, the lag is 700000 ns.
        lagNs_ = takenNs_[sequence % kWindow] - noticeMs_[sequence % kWindow] * kNsPerMs;
    }
}

std::int64_t NoticeClock::frameTaken(std::uint64_t sequence, std::int64_t takenNs)
{
    std::lock_guard<std::mutex> lock(mutex_);
    taken_ = std::max(taken_, sequence);
    takenNs_[sequence % kWindow] = takenNs;
    std::int64_t pts = takenNs;
    // The first test also keeps the unsigned subtraction from wrapping. With 40 notices, frame 8
    // is out: notice 40 has overwritten its slot.
    if (sequence <= notices_ && notices_ - sequence < kWindow) {
        pts = noticeMs_[sequence % kWindow] * kNsPerMs;
        learnLag(sequence);
        ++onNoticeTime_;
    } else if (lagNs_) {
        pts = takenNs - *lagNs_;
    }
    pts = std::max(pts, lastPtsNs_ + 1);
    lastPtsNs_ = pts;
    return pts;
}

std::uint64_t NoticeClock::framesOnNoticeTime() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return onNoticeTime_;
}

std::uint64_t NoticeClock::notices() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return notices_;
}

}  // namespace bridge
