/*
 * Makes a fresh directory under /run and copies test programs into it. The destructor removes the
 * whole tree, and a failure to do so is ignored.
 */
#include "installed_programs.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace ovtest {

namespace fs = std::filesystem;

InstalledPrograms::InstalledPrograms()
{
    char pattern[] = "/run/orvel-bus-tests.XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        throw std::runtime_error("mkdtemp under /run failed");
    }
    // mkdtemp has replaced the X's in place and made the directory with mode 0700; the chmod opens
    // it to other accounts.
    directory_ = pattern;
    ::chmod(directory_.c_str(), 0755);
}

InstalledPrograms::~InstalledPrograms()
{
    std::error_code ignored;
    fs::remove_all(directory_, ignored);
}

std::string InstalledPrograms::install(const std::string& program, const std::string& subdirectory, unsigned mode)
{
    std::string directory = directory_;
    if (!subdirectory.empty()) {
        directory += "/" + subdirectory;
        // Creation is subject to the umask, hence the explicit chmod for `mode`.
        fs::create_directories(directory);
        ::chmod(directory.c_str(), mode);
    }
    const std::string target = directory + "/" + fs::path(program).filename().string();
    fs::copy_file(program, target, fs::copy_options::overwrite_existing);
    ::chmod(target.c_str(), 0755);
    return target;
}

}  // namespace ovtest
