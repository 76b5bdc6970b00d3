// The daemon's main-thread loop: the stop signals read from a signalfd (and
// left to their default action when none can be made), and the run's result
// and log line when a handler or task throws. The signal cases run in forked
// children: they change the signal mask and the descriptor limit.

#include "app/process/device_daemon/daemon_loop.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

namespace {

// Runs `body` in a forked child; its exit status, or 128 + N when signal N
// ended it.
int runInChild(int (*body)())
{
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::_exit(body());
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid) {
        return -1;
    }
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}

bool stopSignalsBlocked()
{
    sigset_t mask;
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    return sigismember(&mask, SIGTERM) == 1 && sigismember(&mask, SIGINT) == 1;
}

// With a descriptor free: both signals are blocked and a SIGTERM is read from
// the signalfd instead of ending the process. Exit 0 when all of that holds.
int stopSignalReadFromTheSignalfd()
{
    const ov::platform::UniqueFd fd = device_daemon::blockStopSignals();
    if (!fd) {
        return 10;
    }
    if (!stopSignalsBlocked()) {
        return 11;
    }
    ::kill(::getpid(), SIGTERM);
    signalfd_siginfo info{};
    if (::read(fd.get(), &info, sizeof info) != static_cast<ssize_t>(sizeof info) || info.ssi_signo != SIGTERM) {
        return 12;
    }
    return 0;
}

// No descriptor left for the signalfd: both signals are unblocked again, and
// a SIGTERM ends the process (status 128 + SIGTERM) at once.
int stopSignalEndsTheProcessWithoutASignalfd()
{
    const int lowestFree = ::dup(0);
    if (lowestFree < 0) {
        return 20;
    }
    ::close(lowestFree);
    const rlimit limit{static_cast<rlim_t>(lowestFree), static_cast<rlim_t>(lowestFree)};
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return 21;
    }
    const ov::platform::UniqueFd fd = device_daemon::blockStopSignals();
    if (fd || errno != EMFILE) {
        return 22;
    }
    if (stopSignalsBlocked()) {
        return 23;
    }
    ::kill(::getpid(), SIGTERM);
    return 24;  // not reached: the signal's default action ended the process
}

TEST(DaemonStopSignalsTest, AreReadFromTheSignalfdWhenOneCanBeMade)
{
    EXPECT_EQ(runInChild(stopSignalReadFromTheSignalfd), 0);
}

TEST(DaemonStopSignalsTest, KeepTheirDefaultActionWhenNoSignalfdCanBeMade)
{
    EXPECT_EQ(runInChild(stopSignalEndsTheProcessWithoutASignalfd), 128 + SIGTERM);
}

// The daemon's logger writing into a string for the life of the object.
class CapturedLog {
public:
    CapturedLog() : previous_(spdlog::default_logger())
    {
        auto logger =
            std::make_shared<spdlog::logger>("device_helper", std::make_shared<spdlog::sinks::ostream_sink_st>(out_));
        logger->set_pattern("[%l] %v");
        spdlog::set_default_logger(logger);
    }
    ~CapturedLog() { spdlog::set_default_logger(previous_); }
    std::string text() const { return out_.str(); }

private:
    std::ostringstream out_;
    std::shared_ptr<spdlog::logger> previous_;
};

struct LoopEndCase {
    const char* name;
    void (*task)(ov::platform::EventLoop& loop);
    int status;
    const char* log;  // the whole log of the run
};

const LoopEndCase kLoopEnds[] = {
    {"Stopped", [](ov::platform::EventLoop& loop) { loop.stop(); }, 0, ""},
    {"StdException", [](ov::platform::EventLoop&) { throw std::runtime_error("udev monitor went away"); }, 1,
     "[critical] [DeviceHelperDaemon] Main loop ended by an exception: udev monitor went away\n"},
    {"OtherException", [](ov::platform::EventLoop&) { throw 42; }, 1,
     "[critical] [DeviceHelperDaemon] Main loop ended by an unknown exception\n"},
};

class DaemonMainLoopTest : public ::testing::TestWithParam<LoopEndCase> { };

TEST_P(DaemonMainLoopTest, EndsWithItsStatusAndSaysWhatEndedIt)
{
    const LoopEndCase& c = GetParam();
    CapturedLog log;
    ov::platform::EventLoop loop;
    loop.post([&] { c.task(loop); });
    EXPECT_EQ(device_daemon::runMainLoop(loop), c.status);
    EXPECT_EQ(log.text(), c.log);
    EXPECT_EQ(log.text().find("Cannot serve on the bus"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Ends, DaemonMainLoopTest, ::testing::ValuesIn(kLoopEnds),
                         [](const ::testing::TestParamInfo<LoopEndCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
