#include "hotplug_test_support.h"

#include <fmt/format.h>

namespace hotplug_test {

// ---------------------------------------------------------------- ManualDebounceClock

ManualDebounceClock::TimePoint ManualDebounceClock::now() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return now_;
}

void ManualDebounceClock::waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                                    TimePoint deadline) const
{
    {
        std::lock_guard<std::mutex> own(mutex_);
        ++waitsSinceMoved_[deadline];
        waited_.notify_all();
    }
    cv.wait_for(lock, std::chrono::milliseconds(2));
}

void ManualDebounceClock::advance(std::chrono::milliseconds by)
{
    std::lock_guard<std::mutex> lock(mutex_);
    now_ += by;
    waitsSinceMoved_.clear();
}

bool ManualDebounceClock::waitForWaits(TimePoint deadline, size_t n, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(mutex_);
    return waited_.wait_for(lock, timeout, [&] {
        const auto found = waitsSinceMoved_.find(deadline);
        return found != waitsSinceMoved_.end() && found->second >= n;
    });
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

void HotplugHarness::handleWaitingNotices()
{
    // A round of the loop polls, handles every readable descriptor (the udev
    // monitor until it has nothing more), then runs the tasks queued before
    // the round's tasks began. The second task is posted after the first has
    // run, so it runs in a later round, after a poll that found the notices.
    loop.loop().postAndWait([] {});
    loop.loop().postAndWait([] {});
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
