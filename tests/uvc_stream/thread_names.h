#pragma once

// How many threads of this process carry a given name (as set with
// pthread_setname_np), read from /proc/self/task.

#include <filesystem>
#include <fstream>
#include <string>

namespace device_helper {

inline int threadsNamed(const std::string& wanted) {
    int count = 0;
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        if (std::getline(comm, name) && name == wanted)
            ++count;
    }
    return error ? -1 : count;
}

}  // namespace device_helper
