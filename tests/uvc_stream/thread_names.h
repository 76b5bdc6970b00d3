#pragma once

// Threads of this process by name (as set with pthread_setname_np), read from
// /proc/self/task.

#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace device_helper {

// The ids of the threads that carry `wanted`; nullopt when /proc/self/task
// cannot be read.
inline std::optional<std::vector<pid_t>> threadIdsNamed(const std::string& wanted)
{
    std::vector<pid_t> ids;
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        if (std::getline(comm, name) && name == wanted)
            ids.push_back(static_cast<pid_t>(std::stol(task.path().filename().string())));
    }
    if (error)
        return std::nullopt;
    return ids;
}

// How many threads carry `wanted`; -1 when /proc/self/task cannot be read.
inline int threadsNamed(const std::string& wanted)
{
    const std::optional<std::vector<pid_t>> ids = threadIdsNamed(wanted);
    return ids ? static_cast<int>(ids->size()) : -1;
}

}  // namespace device_helper
