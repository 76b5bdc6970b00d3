#include "hotplug_test_support.h"

#include <algorithm>

#include <spdlog/sinks/sink.h>

namespace hotplug_test {

namespace {

// Hands every line to the capture. Not derived from base_sink: that would
// hold one sink lock across the call, and the capture's gate keeps a thread
// in here while others go on logging.
class CaptureSink : public spdlog::sinks::sink {
public:
    explicit CaptureSink(LogCapture& capture) : capture_(capture) {}
    void log(const spdlog::details::log_msg& msg) override
    {
        capture_.record(msg.level, std::string(msg.payload.data(), msg.payload.size()));
    }
    void flush() override {}
    void set_pattern(const std::string&) override {}
    void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

private:
    LogCapture& capture_;
};

}  // namespace

// ---------------------------------------------------------------- LogCapture

LogCapture::LogCapture() : previous_(spdlog::default_logger())
{
    auto logger = std::make_shared<spdlog::logger>("device_helper", std::make_shared<CaptureSink>(*this));
    logger->set_level(spdlog::level::debug);
    spdlog::set_default_logger(logger);
}

LogCapture::~LogCapture()
{
    spdlog::set_default_logger(previous_);
}

void LogCapture::record(spdlog::level::level_enum level, std::string text)
{
    std::unique_lock<std::mutex> lock(mutex_);
    const bool triggers = !trigger_.empty() && !held_ && text.find(trigger_) != std::string::npos;
    if (!release_.empty() && text.find(release_) != std::string::npos) {
        released_ = true;
    }
    lines_.push_back({level, std::move(text)});
    changed_.notify_all();
    if (triggers) {
        held_ = true;
        // Bounded, so a test that never logs the release line fails instead of hanging.
        changed_.wait_for(lock, 2 * kWaitTimeout, [this] { return released_; });
    }
}

std::vector<LogLine> LogCapture::lines() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
}

std::vector<LogLine> LogCapture::linesWith(const std::string& part) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<LogLine> found;
    std::copy_if(lines_.begin(), lines_.end(), std::back_inserter(found),
                 [&part](const LogLine& line) { return line.text.find(part) != std::string::npos; });
    return found;
}

bool LogCapture::waitFor(const std::string& part, size_t n, std::chrono::milliseconds timeout) const
{
    return waitForMatches([&part](const std::string& text) { return text.find(part) != std::string::npos; }, n,
                          timeout);
}

size_t LogCapture::countLine(const std::string& text) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<size_t>(
        std::count_if(lines_.begin(), lines_.end(), [&text](const LogLine& line) { return line.text == text; }));
}

bool LogCapture::waitForLine(const std::string& text, size_t n, std::chrono::milliseconds timeout) const
{
    return waitForMatches([&text](const std::string& line) { return line == text; }, n, timeout);
}

bool LogCapture::waitForMatches(const std::function<bool(const std::string&)>& matches, size_t n,
                                std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
        return static_cast<size_t>(std::count_if(lines_.begin(), lines_.end(),
                                                 [&](const LogLine& line) { return matches(line.text); })) >= n;
    });
}

size_t LogCapture::size() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_.size();
}

void LogCapture::holdAt(const std::string& trigger, const std::string& release)
{
    std::lock_guard<std::mutex> lock(mutex_);
    trigger_ = trigger;
    release_ = release;
    held_ = false;
    released_ = false;
}

bool LogCapture::waitUntilHeld(std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [this] { return held_; });
}

// ---------------------------------------------------------------- RecordingCallback

void RecordingCallback::onDeviceHotplug(int vid, int pid, const std::string& serial, const std::string& xuSerial,
                                        const std::string& manufacturer, const std::string& product, bool added)
{
    const HotplugReport report{vid, pid, serial, xuSerial, manufacturer, product, added};
    std::function<void(const HotplugReport&)> hook;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        hook = hook_;
    }
    if (hook) {
        hook(report);
    }
    std::unique_lock<std::mutex> lock(mutex_);
    reports_.push_back(report);
    changed_.notify_all();
    if (blockNext_) {
        blockNext_ = false;
        blocked_ = true;
        changed_.notify_all();
        changed_.wait_for(lock, 2 * kWaitTimeout, [this] { return !blocked_; });
    }
}

void RecordingCallback::onEachReport(std::function<void(const HotplugReport&)> hook)
{
    std::lock_guard<std::mutex> lock(mutex_);
    hook_ = std::move(hook);
}

std::vector<HotplugReport> RecordingCallback::reports() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return reports_;
}

bool RecordingCallback::waitForReports(size_t n, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return reports_.size() >= n; });
}

void RecordingCallback::blockNextReport()
{
    std::lock_guard<std::mutex> lock(mutex_);
    blockNext_ = true;
}

bool RecordingCallback::waitUntilBlocked(std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [this] { return blocked_; });
}

void RecordingCallback::release()
{
    std::lock_guard<std::mutex> lock(mutex_);
    blocked_ = false;
    changed_.notify_all();
}

// ---------------------------------------------------------------- ManualDebounceClock

ManualDebounceClock::TimePoint ManualDebounceClock::now() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return now_;
}

void ManualDebounceClock::waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                                    TimePoint) const
{
    cv.wait_for(lock, std::chrono::milliseconds(2));
}

void ManualDebounceClock::advance(std::chrono::milliseconds by)
{
    std::lock_guard<std::mutex> lock(mutex_);
    now_ += by;
}

// ---------------------------------------------------------------- HotplugHarness

HotplugHarness::HotplugHarness(ClockKind clockKind)
{
    std::unique_ptr<device_helper::HotplugDebounceClock> debounceClock;
    if (clockKind == ClockKind::Manual) {
        auto manual = std::make_unique<ManualDebounceClock>();
        clock = manual.get();
        debounceClock = std::move(manual);
    }
    service = std::make_unique<device_helper::DeviceHelperServiceImpl>(&loop.loop(), std::move(debounceClock));
}

HotplugHarness::~HotplugHarness()
{
    service.reset();
}

std::string HotplugHarness::idOf(const ovtest::CameraSpec& spec)
{
    return device_helper::DeviceHelperServiceImpl::makeDeviceId(spec.vendorId, spec.productId,
                                                                spec.serial.value_or(""));
}

ovtest::CameraSpec cameraSpec(uint16_t productId, std::optional<std::string> serial)
{
    ovtest::CameraSpec spec;
    spec.productId = productId;
    spec.serial = std::move(serial);
    return spec;
}

std::string arrivalLine(const ovtest::CameraSpec& spec, const ovtest::CameraHandle& handle)
{
    return fmt::format("[handleUsbDeviceAttached] USB ARRIVED VID:{:04x} PID:{:04x} bus={} addr={} serial='{}' "
                       "manufacturer='{}' product='{}'",
                       spec.vendorId, spec.productId, handle.busnum, handle.devnum, spec.serial.value_or(""),
                       spec.manufacturer.value_or(""), spec.product.value_or(""));
}

}  // namespace hotplug_test
