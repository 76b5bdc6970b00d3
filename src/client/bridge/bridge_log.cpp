/*
 * Builds spdlog's default logger from a journal sink when the journal's socket is writable, and a
 * standard error sink when there is no journal sink or standard error leads elsewhere.
 */
#include "bridge_log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/sinks/systemd_sink.h>
#include <spdlog/spdlog.h>

namespace bridge {
namespace {

constexpr const char* kJournalSocket = "/run/systemd/journal/socket";

// JOURNAL_STREAM is "DEVICE:INODE" of the stream systemd connected to the
// journal; it is ours only while standard error is still that stream.
bool standardErrorIsJournal()
{
    const char* stream = std::getenv("JOURNAL_STREAM");
    struct stat st { };
    if (stream == nullptr || fstat(STDERR_FILENO, &st) != 0) {
        return false;
    }
    unsigned long long device = 0, inode = 0;
    // Both numbers must parse: "8:12345" gives device 8 and inode 12345, while "8" alone fills
    // only one and counts as not the journal.
    if (std::sscanf(stream, "%llu:%llu", &device, &inode) != 2) {
        return false;
    }
    return device == static_cast<unsigned long long>(st.st_dev) && inode == static_cast<unsigned long long>(st.st_ino);
}

}  // namespace

void setupLogging(bool verbose)
{
    std::vector<spdlog::sink_ptr> sinks;
    const bool journal = access(kJournalSocket, W_OK) == 0;
    if (journal) {
        sinks.push_back(std::make_shared<spdlog::sinks::systemd_sink_mt>(kLogIdentifier));
    }
    // If standard error is the journal's stream, a second sink on it would put each line in the
    // journal twice.
    if (!journal || !standardErrorIsJournal()) {
        auto err = std::make_shared<spdlog::sinks::stderr_color_sink_mt>();
        // Set on this sink alone, since the journal keeps its own time stamps.
        err->set_pattern("[%Y-%m-%d %H:%M:%S.%e] [%l] %v");
        sinks.push_back(err);
    }
    auto logger = std::make_shared<spdlog::logger>(kLogIdentifier, sinks.begin(), sinks.end());
    logger->set_level(verbose ? spdlog::level::debug : spdlog::level::info);
    logger->flush_on(spdlog::level::info);
    spdlog::set_default_logger(logger);
}

}  // namespace bridge
