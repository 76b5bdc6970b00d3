/*
 * Appends each report to the list of its kind and wakes the waiting threads, all under one mutex
 * and one condition variable. The gates for hot-plug reports and frames wait on that same
 * variable, which frees the mutex, so other threads can go on reporting and reading meanwhile. A
 * report is stored before its gate holds the thread, so a test can see it while the call is still
 * in progress. Readers get copies of the lists, which later reports do not change.
 */
#include "support/recording_callback.h"

namespace test_support {

void RecordingCallback::onDeviceHotplug(int vid, int pid, const std::string& serial, const std::string& xuSerial,
                                        const std::string& manufacturer, const std::string& product, bool added)
{
    const HotplugReport report{vid, pid, serial, xuSerial, manufacturer, product, added};
    std::function<void(const HotplugReport&)> hook;
    {
        // Copied under the lock, so that onEachReport() can replace the hook while this call is
        // still running the old one.
        std::lock_guard<std::mutex> lock(mutex_);
        hook = hook_;
    }
    if (hook) {
        hook(report);  // without our lock: the hook may read the recorder
    }
    // Stored only after the hook has returned, so a test that sees the report knows its hook call
    // is over.
    std::unique_lock<std::mutex> lock(mutex_);
    reports_.push_back(report);
    changed_.notify_all();
    // The gate disarms itself, so later reports pass while this one waits, for at most 2 * 15000
    // ms = 30 s.
    if (blockNextReport_) {
        blockNextReport_ = false;
        reportBlocked_ = true;
        changed_.notify_all();
        // Bounded, so a test that never releases fails instead of hanging.
        changed_.wait_for(lock, 2 * kWaitTimeout, [this] { return !reportBlocked_; });
    }
}

void RecordingCallback::onFrameReceived(const std::string& deviceId, int width, int height, const std::string& format,
                                        const std::vector<uint8_t>& data, int64_t timestampMs)
{
    std::unique_lock<std::mutex> lock(mutex_);
    frames_.push_back({deviceId, width, height, format, data.size(), timestampMs});
    changed_.notify_all();
    // Unlike the hot-plug gate, this one stays shut for later frames and has no time limit:
    // without releaseFrames() the announcing thread never returns.
    if (holdFrames_) {
        holdingFrame_ = true;
        changed_.notify_all();
        changed_.wait(lock, [this] { return !holdFrames_; });
        holdingFrame_ = false;
    }
}

void RecordingCallback::onStillImageReceived(const std::string& deviceId, int pairIndex, const std::string& filePath)
{
    std::lock_guard<std::mutex> lock(mutex_);
    stills_.push_back({deviceId, pairIndex, filePath});
    changed_.notify_all();
}

void RecordingCallback::onHardButtonPressed(const std::string& deviceId)
{
    std::lock_guard<std::mutex> lock(mutex_);
    presses_.push_back(deviceId);
    changed_.notify_all();
}

std::vector<HotplugReport> RecordingCallback::reports() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return reports_;
}

std::vector<FrameNotice> RecordingCallback::frames() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_;
}

std::vector<StillNotice> RecordingCallback::stills() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return stills_;
}

std::vector<std::string> RecordingCallback::presses() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return presses_;
}

bool RecordingCallback::waitForReports(size_t n, std::chrono::milliseconds timeout) const
{
    // The list is passed by reference and its size read only under the lock in waitForCount().
    // Nothing clears the lists, so n counts from construction: after three reports, wait for the
    // next with n = 4.
    return waitForCount(reports_, n, timeout);
}

bool RecordingCallback::waitForFrames(size_t n, std::chrono::milliseconds timeout) const
{
    return waitForCount(frames_, n, timeout);
}

bool RecordingCallback::waitForStills(size_t n, std::chrono::milliseconds timeout) const
{
    return waitForCount(stills_, n, timeout);
}

bool RecordingCallback::waitForPresses(size_t n, std::chrono::milliseconds timeout) const
{
    return waitForCount(presses_, n, timeout);
}

void RecordingCallback::onEachReport(std::function<void(const HotplugReport&)> hook)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // An empty function turns the hook off. A report that has already copied the old hook may
    // still call it, so what that hook captured must outlive the call.
    hook_ = std::move(hook);
}

void RecordingCallback::blockNextReport()
{
    std::lock_guard<std::mutex> lock(mutex_);
    blockNextReport_ = true;
}

bool RecordingCallback::waitUntilReportBlocked(std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [this] { return reportBlocked_; });
}

void RecordingCallback::releaseReport()
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Leaves blockNextReport_ alone: a release that comes before the report does not open the gate
    // for it.
    reportBlocked_ = false;
    changed_.notify_all();
}

void RecordingCallback::holdFrames()
{
    std::lock_guard<std::mutex> lock(mutex_);
    holdFrames_ = true;
}

bool RecordingCallback::waitUntilHoldingFrame(std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(mutex_);
    // Tests a state and not an event, so it returns at once if a frame is already waiting, and
    // false if none is by the timeout.
    return changed_.wait_for(lock, timeout, [this] { return holdingFrame_; });
}

void RecordingCallback::releaseFrames()
{
    std::lock_guard<std::mutex> lock(mutex_);
    // The held thread clears holdingFrame_ itself once it wakes, so waitUntilHoldingFrame() may
    // still return true just after this call.
    holdFrames_ = false;
    changed_.notify_all();
}

}  // namespace test_support
