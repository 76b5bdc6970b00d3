// A client of the device helper's bus, run by the policy test under another
// account: connects to the bus at argv[1], prints its unique name, then waits
// up to argv[2] milliseconds for a HardButtonPressed signal from the daemon's
// name and prints "HardButtonPressed <deviceId>". Exit status 0 when the signal
// came, 2 on timeout, 1 on a bus error.

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>

#include <sdbus-c++/sdbus-c++.h>

#include "framework/bus_interface/bus_names.h"

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::cerr << "usage: " << argv[0] << " ADDRESS TIMEOUT_MS\n";
        return 1;
    }
    try {
        auto connection = sdbus::createSessionBusConnectionWithAddress(argv[1]);
        auto proxy = sdbus::createProxy(*connection, std::string(ov::bus::kBusName), std::string(ov::bus::kObjectPath));
        std::mutex mutex;
        std::condition_variable received;
        std::string deviceId;
        bool done = false;
        proxy->uponSignal(std::string(ov::bus::signals::kHardButtonPressed))
            .onInterface(std::string(ov::bus::kClientInterface))
            .call([&](const std::string& id) {
                std::lock_guard<std::mutex> lock(mutex);
                deviceId = id;
                done = true;
                received.notify_all();
            });
        proxy->finishRegistration();
        connection->enterEventLoopAsync();
        std::cout << connection->getUniqueName() << std::endl;

        std::unique_lock<std::mutex> lock(mutex);
        const bool came = received.wait_for(lock, std::chrono::milliseconds(std::stol(argv[2])), [&] { return done; });
        lock.unlock();
        connection->leaveEventLoop();
        if (!came)
            return 2;
        std::cout << ov::bus::signals::kHardButtonPressed << " " << deviceId << std::endl;
        return 0;
    } catch (const sdbus::Error& error) {
        std::cerr << error.getName() << ": " << error.getMessage() << "\n";
        return 1;
    }
}
