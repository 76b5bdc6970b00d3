#pragma once
// The daemon's executable is no test binary: in a ThreadSanitizer build it
// lacks the suppressions every test binary carries (tests/support/
// tsan_suppressions.cpp), and a report there ends it (halt_on_error) under
// the test. The client tests start it with the same suppressions, taken from
// the test binary itself.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_suppressions();
#endif

namespace ovtest {

// "TSAN_OPTIONS=…" for the daemon's environment, with the suppressions
// written to a file in `directory`; nothing in other builds.
inline std::optional<std::string> daemonSanitizerOptions(const std::filesystem::path& directory)
{
#if defined(__SANITIZE_THREAD__)
    const std::filesystem::path file = directory / "tsan.supp";
    std::ofstream(file) << __tsan_default_suppressions();
    const char* current = std::getenv("TSAN_OPTIONS");
    return std::string("TSAN_OPTIONS=") + (current != nullptr ? std::string(current) + ":" : "") +
           "suppressions=" + file.string();
#else
    (void)directory;
    return std::nullopt;
#endif
}

}  // namespace ovtest
