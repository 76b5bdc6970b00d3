#pragma once
// InstalledPrograms: copies of test programs in a directory that only root
// may write (under /run), so that the daemon counts them as installed code:
// a program under a world-writable directory such as /tmp never does. The
// directory and its copies go when the object goes.
//
// Thread rules: one thread at a time.

#include <string>

namespace ovtest {

class InstalledPrograms {
public:
    // Creates /run/orvel-bus-tests.XXXXXX with mode 0755. Throws
    // std::runtime_error when it cannot.
    InstalledPrograms();
    ~InstalledPrograms();

    InstalledPrograms(const InstalledPrograms&) = delete;
    InstalledPrograms& operator=(const InstalledPrograms&) = delete;

    // Copies `program` into the directory (or into its sub-directory
    // `subdirectory`, created with `mode`), mode 0755; returns the copy's path.
    std::string install(const std::string& program, const std::string& subdirectory = {}, unsigned mode = 0755);

    const std::string& directory() const { return directory_; }

private:
    std::string directory_;
};

}  // namespace ovtest
