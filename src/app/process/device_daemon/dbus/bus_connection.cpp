#include "bus_connection.h"

#include <poll.h>
#include <sys/timerfd.h>

#include <sdbus-c++/sdbus-c++.h>

#include <cerrno>
#include <exception>
#include <stdexcept>
#include <system_error>

#include "bus_raw.h"
#include "platform/event_loop.h"
#include "platform/system_log.h"

namespace device_daemon {
namespace {

constexpr unsigned long long kNoDeadline = ~0ULL;

void requireLoopThread(const ov::platform::EventLoop& loop, const char* operation)
{
    if (!loop.isLoopThread()) {
        throw std::logic_error(std::string("BusConnection::") + operation + " called off the loop thread");
    }
}

}  // namespace

BusConnection::BusConnection(ov::platform::EventLoop& loop) : loop_(loop), self_(std::make_shared<BusConnection*>(this))
{
    requireLoopThread(loop_, "BusConnection");
    timer_.reset(::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC));
    if (!timer_) {
        throw std::system_error(errno, std::generic_category(), "timerfd_create");
    }
    // sd_bus_open_system reads DBUS_SYSTEM_BUS_ADDRESS itself.
    connection_ = sdbus::createSystemBusConnection();
    raw_ = rawBus(*connection_);
    loop_.addFd(timer_.get(), POLLIN, [this](short) {
        // The expiry count is irrelevant: the deadline is re-read below.
        unsigned long long expirations = 0;
        [[maybe_unused]] ssize_t n = ::read(timer_.get(), &expirations, sizeof expirations);
        armedDeadline_ = kNoDeadline;
        dispatch();
    });
    refresh();
}

BusConnection::~BusConnection()
{
    self_.reset();
    if (socket_ >= 0) {
        loop_.removeFd(socket_);
    }
    loop_.removeFd(timer_.get());
    // The connection flushes what is still queued and closes the socket.
    connection_.reset();
}

void BusConnection::requestName(const std::string& name)
{
    requireLoopThread(loop_, "requestName");
    connection_->requestName(name);
    refresh();
}

std::string BusConnection::uniqueName() const
{
    return connection_->getUniqueName();
}

void BusConnection::post(std::function<void()> send)
{
    loop_.post([weak = std::weak_ptr<BusConnection*>(self_), send = std::move(send)] {
        const std::shared_ptr<BusConnection*> self = weak.lock();
        if (!self || (*self)->lost_) {
            return;
        }
        try {
            send();
        } catch (const std::exception& e) {
            ov::platform::systemLog("[BusConnection] send failed: %s", e.what());
        } catch (...) {
            ov::platform::systemLog("[BusConnection] send failed: unknown exception");
        }
        (*self)->refresh();
    });
}

void BusConnection::refresh()
{
    if (lost_) {
        return;
    }
    sdbus::IConnection::PollData data{};
    try {
        data = connection_->getEventLoopPollData();
    } catch (const sdbus::Error& e) {
        lose(e.getMessage());
        return;
    }
    if (data.fd != socket_ || data.events != watchedEvents_) {
        if (socket_ >= 0 && data.fd != socket_) {
            loop_.removeFd(socket_);
        }
        socket_ = data.fd;
        watchSocket(data.events);
    }
    armTimer(data.timeout_usec);
}

void BusConnection::dispatch()
{
    if (lost_) {
        return;
    }
    try {
        // A message handler runs inside processPendingRequest(); handlers of
        // the bus glue catch their own exceptions, so what comes out here is
        // sd-bus reporting the connection broken.
        for (std::size_t i = 0; i < kDispatchBatch; ++i) {
            if (!connection_->processPendingRequest()) {
                break;
            }
        }
    } catch (const sdbus::Error& e) {
        lose(e.getMessage());
        return;
    }
    // More may be queued inside sd-bus already (a batch cut short, or messages
    // read while a synchronous call waited): its timeout is then "now", and
    // the timer brings the loop back after it has served everything else.
    refresh();
}

void BusConnection::watchSocket(short events)
{
    watchedEvents_ = events;
    loop_.addFd(socket_, events, [this](short revents) {
        // POLLHUP/POLLERR: sd-bus finds out itself on the next read.
        dispatch();
    });
}

void BusConnection::armTimer(unsigned long long deadlineUsec)
{
    if (deadlineUsec == armedDeadline_) {
        return;
    }
    armedDeadline_ = deadlineUsec;
    itimerspec spec{};
    if (deadlineUsec != kNoDeadline) {
        // sd-bus deadlines are absolute CLOCK_MONOTONIC times; 0 ("now") must
        // not disarm the timer, and a time already past fires at once.
        const unsigned long long usec = deadlineUsec == 0 ? 1 : deadlineUsec;
        spec.it_value.tv_sec = static_cast<time_t>(usec / 1000000);
        spec.it_value.tv_nsec = static_cast<long>((usec % 1000000) * 1000);
    }
    if (::timerfd_settime(timer_.get(), TFD_TIMER_ABSTIME, &spec, nullptr) < 0) {
        throw std::system_error(errno, std::generic_category(), "timerfd_settime");
    }
}

void BusConnection::lose(const std::string& why)
{
    if (lost_) {
        return;
    }
    lost_ = true;
    if (socket_ >= 0) {
        loop_.removeFd(socket_);
        socket_ = -1;
    }
    loop_.removeFd(timer_.get());
    ov::platform::systemLog("[BusConnection] lost the system bus: %s", why.c_str());
    if (lostHandler_) {
        lostHandler_(why);
    } else {
        loop_.stop();
    }
}

}  // namespace device_daemon
