#include "service_test_support.h"

#include <filesystem>

namespace device_service_test {

std::vector<LogLine> LineSink::lines()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
}

void LineSink::sink_it_(const spdlog::details::log_msg& msg)
{
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    std::string text(formatted.data(), formatted.size());
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
    lines_.push_back({std::chrono::steady_clock::now(), std::move(text)});
}

CapturedLog::CapturedLog() : sink_(std::make_shared<LineSink>()), previous_(spdlog::default_logger())
{
    auto logger = std::make_shared<spdlog::logger>("device_helper", sink_);
    logger->set_pattern("[%l] %v");
    logger->set_level(spdlog::level::debug);
    spdlog::set_default_logger(logger);
}

CapturedLog::~CapturedLog()
{
    spdlog::set_default_logger(previous_);
}

std::vector<std::string> CapturedLog::texts() const
{
    std::vector<std::string> out;
    for (auto& line : lines()) {
        out.push_back(line.text);
    }
    return out;
}

std::vector<std::string> CapturedLog::matching(const std::string& fragment) const
{
    std::vector<std::string> out;
    for (auto& line : lines()) {
        if (line.text.find(fragment) != std::string::npos) {
            out.push_back(line.text);
        }
    }
    return out;
}

bool CapturedLog::firstTime(const std::string& fragment, SteadyTime& when) const
{
    for (auto& line : lines()) {
        if (line.text.find(fragment) != std::string::npos) {
            when = line.when;
            return true;
        }
    }
    return false;
}

void ButtonRecorder::onHardButtonPressed(const std::string& deviceId)
{
    std::lock_guard<std::mutex> lock(mutex_);
    presses_.push_back(deviceId);
    cv_.notify_all();  // under the lock: a waiter that returns may destroy the recorder
}

std::vector<std::string> ButtonRecorder::presses() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return presses_;
}

size_t ButtonRecorder::count() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return presses_.size();
}

bool ButtonRecorder::waitForCount(size_t n, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return presses_.size() >= n; });
}

LibusbDevice::LibusbDevice()
{
    if (libusb_init(&context) != LIBUSB_SUCCESS) {
        context = nullptr;
        return;
    }
    libusb_device** list = nullptr;
    const ssize_t n = libusb_get_device_list(context, &list);
    for (ssize_t i = 0; i < n; ++i) {
        libusb_device_descriptor descriptor{};
        if (libusb_get_device_descriptor(list[i], &descriptor) == LIBUSB_SUCCESS && descriptor.idVendor == 0x04FC) {
            if (libusb_open(list[i], &handle) != LIBUSB_SUCCESS) {
                handle = nullptr;
            }
            break;
        }
    }
    if (list != nullptr) {
        libusb_free_device_list(list, 1);
    }
}

LibusbDevice::~LibusbDevice()
{
    if (handle != nullptr) {
        libusb_close(handle);
    }
    if (context != nullptr) {
        libusb_exit(context);
    }
}

namespace {

size_t entriesIn(const char* directory)
{
    size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(directory)) {
        ++n;
    }
    return n;
}

}  // namespace

size_t threadCount()
{
    return entriesIn("/proc/self/task");
}

size_t openDescriptorCount()
{
    return entriesIn("/proc/self/fd");
}

double millisecondsSince(SteadyTime start)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace device_service_test
