#pragma once
// The fixture of the bus tests with emulated cameras: the daemon (real front,
// real device service) runs in the test process under the camera emulator;
// its clients are processes of their own, installed where the daemon counts
// them as the maker's code, started without the emulator's preload (a client
// that runs with LD_PRELOAD is not hardened) and driven line by line.
//
// Thread rules: the test's thread; the daemon's log lines are collected from
// the system log's thread under a lock.

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.h"
#include "device_front_wiring.h"
#include "fixture/virtual_camera_test.h"
#include "in_process_daemon.h"
#include "installed_programs.h"
#include "platform/system_log.h"
#include "private_system_bus.h"

namespace bus_camera_test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ovtest::ChildProcess;

inline const std::string kOpen = "call OpenDevice 1276 23041 VCAM0001";  // the default camera, 04fc:5a01
inline const std::string kDeviceId = "04fc:5a01:VCAM0001";
inline const std::string kOpened = "reply OpenDevice \"" + kDeviceId + "\"";
inline const std::string kInvalidated =
    "[DeviceHelperXpcListener] Client connection invalidated — cleaning up owned sessions";

// The value of `key` ("got=") in a line of the client, up to the next space.
inline std::string field(const std::string& line, const std::string& key)
{
    const std::size_t at = line.find(" " + key);
    if (at == std::string::npos) {
        return {};
    }
    const std::size_t start = at + 1 + key.size();
    return line.substr(start, line.find(' ', start) - start);
}

// The number after `key` ("got=") in a line of the client; -1 when the line
// has none.
inline int count(const std::optional<std::string>& line, const std::string& key)
{
    const std::string value = line ? field(*line, key) : std::string();
    if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos) {
        return -1;
    }
    return std::stoi(value);
}

class BusCameraTest : public ovtest::VirtualCameraTest {
protected:
    static void SetUpTestSuite()
    {
        if (geteuid() != 0) {
            return;
        }
        // The bus, like the clients, runs without the emulator's preload.
        const char* preload = std::getenv("LD_PRELOAD");
        const std::string saved = preload != nullptr ? preload : "";
        unsetenv("LD_PRELOAD");
        bus_ = new ovtest::PrivateSystemBus();
        if (!saved.empty()) {
            setenv("LD_PRELOAD", saved.c_str(), 1);
        }
        setenv("DBUS_SYSTEM_BUS_ADDRESS", bus_->address().c_str(), 1);
        installed_ = new ovtest::InstalledPrograms();
        clientProgram_ = installed_->install(OV_CLIENT_OWN);
    }
    static void TearDownTestSuite()
    {
        delete installed_;
        installed_ = nullptr;
        delete bus_;
        bus_ = nullptr;
    }

    void SetUp() override
    {
        if (bus_ == nullptr) {
            GTEST_SKIP() << "needs root";
        }
        log_ = std::make_unique<ov::platform::SystemLogObserver>([this](std::string_view line) {
            std::lock_guard<std::mutex> lock(linesMutex_);
            lines_.push_back({std::string(line), Clock::now()});
        });
        daemon_ = std::make_unique<ovtest::InProcessDaemon>(ovtest::deviceFrontFactory(), OV_DAEMON_TEAM_ID);
    }

    void TearDown() override
    {
        clients_.clear();
        daemon_.reset();
        log_.reset();
        VirtualCameraTest::TearDown();
    }

    // A client process of account `uid` (the project's own client, or
    // `program`), reading its commands from the test.
    ChildProcess& client(uid_t uid, const std::string& program = {})
    {
        std::vector<std::string> argv = {program.empty() ? clientProgram_ : program, "stdin"};
        if (uid != 0) {
            argv = ChildProcess::asAccount(uid, uid, argv);
        }
        clients_.push_back(std::make_unique<ChildProcess>(
            argv, std::vector<std::string>{"LD_PRELOAD", "UMOCKDEV_DIR", "ORVEL_VCAM_SOCKET"},
            std::vector<std::string>{}, true));
        return *clients_.back();
    }

    // When the daemon first logged a line starting with `prefix`, waiting up
    // to `timeout` for it.
    std::optional<Clock::time_point> logged(const std::string& prefix, std::chrono::milliseconds timeout)
    {
        const auto deadline = Clock::now() + timeout;
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(linesMutex_);
                for (const auto& [line, when] : lines_) {
                    if (line.rfind(prefix, 0) == 0) {
                        return when;
                    }
                }
            }
            if (Clock::now() >= deadline) {
                return std::nullopt;
            }
            std::this_thread::sleep_for(5ms);
        }
    }

    // Lines the daemon has logged so far that start with `prefix`.
    std::size_t loggedCount(const std::string& prefix)
    {
        std::lock_guard<std::mutex> lock(linesMutex_);
        std::size_t count = 0;
        for (const auto& entry : lines_) {
            count += entry.first.rfind(prefix, 0) == 0 ? 1 : 0;
        }
        return count;
    }

    static inline ovtest::PrivateSystemBus* bus_ = nullptr;
    static inline ovtest::InstalledPrograms* installed_ = nullptr;
    static inline std::string clientProgram_;

private:
    std::unique_ptr<ov::platform::SystemLogObserver> log_;
    std::unique_ptr<ovtest::InProcessDaemon> daemon_;
    std::vector<std::unique_ptr<ChildProcess>> clients_;
    std::mutex linesMutex_;  // guards lines_
    std::vector<std::pair<std::string, Clock::time_point>> lines_;
};

}  // namespace bus_camera_test
