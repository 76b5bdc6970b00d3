#pragma once
// A stand-in for the journal's native socket, for tests of what the daemon
// sends there: a datagram socket of the test, bound under a directory of its
// own and mounted over /run/systemd/journal/socket in a private mount
// namespace of a forked child (on a tmpfs over /run, so nothing of the
// machine's /run is touched or seen). libsystemd's sd_journal_send in that
// child, or in a program it executes, then reaches the test. Root only (the
// mount namespace); one thread at a time.

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace log_test {

namespace fs = std::filesystem;

// One entry: its fields by name (a field given twice keeps the last value).
using JournalEntry = std::map<std::string, std::string>;

class FakeJournal {
public:
    // Throws std::runtime_error when the socket cannot be made.
    FakeJournal();
    ~FakeJournal();
    FakeJournal(const FakeJournal&) = delete;
    FakeJournal& operator=(const FakeJournal&) = delete;

    // Runs `body` in a forked child whose /run/systemd/journal/socket is this
    // journal, with standard output and error going to `console` (appended),
    // and JOURNAL_STREAM naming that standard error when `journalStream` (as
    // systemd sets it for a unit whose output goes to the journal). Returns
    // the child's exit status, 128 + N when signal N ended it, or -1 when the
    // namespace could not be made (then the reason is on `console`).
    int runInChild(const fs::path& console, bool journalStream, const std::function<int()>& body);

    // Every entry received so far, in order. Entries that came as a memory
    // file (too large for a datagram) are counted in `oversized`.
    std::vector<JournalEntry> entries();
    std::size_t oversized() const { return oversized_; }

private:
    // Reads every datagram waiting on the socket.
    void receive();

    fs::path directory_;
    int socket_ = -1;
    std::size_t oversized_ = 0;
    std::vector<JournalEntry> received_;
};

// The entries whose MESSAGE is `message`.
std::vector<JournalEntry> withMessage(const std::vector<JournalEntry>& entries, const std::string& message);

}  // namespace log_test
