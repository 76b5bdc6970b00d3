// Opens one camera through a fresh service that logs into a file, then exits:
//   open_watchdog_helper LOG_FILE VID PID SERIAL
// Exit status 0 when the open returned an id, 4 when it returned "", 2 on bad
// arguments. The hanging-open test runs it against a camera that never
// answers, where the open watchdog must end it with status 1 first.

#include <cstdio>
#include <cstdlib>
#include <string>

#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

#include "app/process/device/device_helper_service_impl.h"

int main(int argc, char** argv)
{
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s LOG_FILE VID PID SERIAL\n", argv[0]);
        return 2;
    }
    auto logger = spdlog::basic_logger_mt("device_helper", argv[1], /*truncate=*/true);
    logger->set_pattern("[%l] %v");
    spdlog::set_default_logger(logger);

    device_helper::DeviceHelperServiceImpl service;
    const std::string id = service.openDevice(static_cast<int>(std::strtol(argv[2], nullptr, 0)),
                                              static_cast<int>(std::strtol(argv[3], nullptr, 0)), argv[4]);
    return id.empty() ? 4 : 0;
}
