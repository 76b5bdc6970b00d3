/*
 * Stands in for the system journal by receiving, on a datagram socket in a temporary directory,
 * what code under test sends to the journal's socket path. A forked child gets its own mount
 * namespace in which that socket appears at the usual path, so the code under test needs no
 * change. Meanwhile the parent drains the socket, parses each datagram into named fields and
 * appends it to one list that lasts as long as the object. Entries that arrive as a passed
 * descriptor are only counted.
 */
#include "fake_journal.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

namespace log_test {
namespace {

constexpr const char* kJournalDirectory = "/run/systemd/journal";
constexpr const char* kJournalSocket = "/run/systemd/journal/socket";

// Call it straight after the failing call, while errno still holds the cause. Exit code 125 is
// what the parent turns into -1.
[[noreturn]] void failInChild(const char* what)
{
    std::fprintf(stderr, "fake journal: %s: %s\n", what, std::strerror(errno));
    ::_exit(125);
}

// The native protocol: for each field either "NAME=value\n", or "NAME\n", a
// 64-bit little-endian length, the value and "\n" (values with newlines).
JournalEntry parseEntry(const std::string& data)
{
    JournalEntry entry;
    std::size_t at = 0;
    while (at < data.size()) {
        const std::size_t end = data.find_first_of("=\n", at);
        if (end == std::string::npos) {
            break;
        }
        const std::string name = data.substr(at, end - at);
        if (data[end] == '=') {
            const std::size_t newline = data.find('\n', end + 1);
            // The last field may lack its newline: its value then runs to the end of the data.
            const std::size_t stop = newline == std::string::npos ? data.size() : newline;
            entry[name] = data.substr(end + 1, stop - end - 1);
            at = stop + 1;
        } else {
            // The newline at `end` and the eight length bytes after it must all be present,
            // otherwise parsing stops and keeps the fields read so far.
            if (end + 9 > data.size()) {
                break;
            }
            std::uint64_t length = 0;
            // Goes from the last byte down, so the first byte ends up lowest: bytes 5, 1 and six
            // zeros give 1 * 256 + 5 = 261.
            for (int i = 7; i >= 0; --i) {
                length = length << 8 | static_cast<unsigned char>(data[end + 1 + static_cast<std::size_t>(i)]);
            }
            entry[name] = data.substr(end + 9, length);
            // Skips the value and its closing newline. For "MESSAGE\n" at 0 with length 3, `end`
            // is 7, the value starts at 16 and the next field at 20.
            at = end + 9 + length + 1;
        }
    }
    return entry;
}

}  // namespace

FakeJournal::FakeJournal()
{
    char pattern[] = "/tmp/ov_fake_journal_XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    directory_ = pattern;
    socket_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = (directory_ / "socket").string();
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    const int buffer = 8 << 20;
    if (socket_ < 0 || ::bind(socket_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        throw std::runtime_error(std::string("fake journal socket: ") + std::strerror(errno));
    }
    (void)::setsockopt(socket_, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer);
}

FakeJournal::~FakeJournal()
{
    if (socket_ >= 0) {
        ::close(socket_);
    }
    std::error_code ec;
    fs::remove_all(directory_, ec);
}

int FakeJournal::runInChild(const fs::path& console, bool journalStream, const std::function<int()>& body)
{
    // Otherwise the child would inherit unwritten stdio text and could write it again into the
    // console file.
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Redirected before the mounts, so that messages about a failed set-up land in the console
        // file too.
        const int out = ::open(console.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (out < 0 || ::dup2(out, STDOUT_FILENO) < 0 || ::dup2(out, STDERR_FILENO) < 0) {
            ::_exit(125);
        }
        ::close(out);
        if (::unshare(CLONE_NEWNS) != 0) {
            failInChild("unshare");
        }
        // Without this, mounts made below could propagate back to the host's namespace and cover
        // its real /run.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            failInChild("private mounts");
        }
        if (::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0) {
            failInChild("tmpfs over /run");
        }
        if (::mkdir("/run/systemd", 0755) != 0 || ::mkdir(kJournalDirectory, 0755) != 0) {
            failInChild("mkdir");
        }
        // A bind mount needs an existing target, and for a socket a plain file will do.
        const int placeholder = ::open(kJournalSocket, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (placeholder < 0) {
            failInChild("socket placeholder");
        }
        ::close(placeholder);
        if (::mount((directory_ / "socket").c_str(), kJournalSocket, nullptr, MS_BIND, nullptr) != 0) {
            failInChild("bind the socket");
        }
        if (journalStream) {
            struct stat st { };
            ::fstat(STDERR_FILENO, &st);
            // Device and inode of standard error in decimal, such as 2049:131, the form systemd
            // uses to mark a stream connected to the journal.
            const std::string stream = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
            ::setenv("JOURNAL_STREAM", stream.c_str(), 1);
        } else {
            ::unsetenv("JOURNAL_STREAM");
        }
        // Stays 124 when the body throws, distinct from the 125 of a failed set-up.
        int status = 124;
        try {
            status = body();
        } catch (...) {
        }
        ::_exit(status);
    }
    if (pid < 0) {
        return -1;
    }
    // A datagram socket holds only a few unread datagrams before a sender
    // waits: read as the child writes, as the journal would.
    int status = 0;
    // The poll waits at most 20 ms, so a child that exits without sending anything is still
    // noticed soon.
    for (;;) {
        pollfd readable{socket_, POLLIN, 0};
        (void)::poll(&readable, 1, 20);
        receive();
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            break;
        }
        if (done < 0 && errno != EINTR) {
            return -1;
        }
    }
    // Picks up datagrams queued between the last read and the child's exit.
    receive();
    // A body must not return 125 itself, as that would be reported as -1 too.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 125) {
        return -1;
    }
    // A child killed by signal 6 gives 134, as in a shell.
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}

std::vector<JournalEntry> FakeJournal::entries()
{
    receive();
    return received_;
}

void FakeJournal::receive()
{
    for (;;) {
        std::string data(1 << 20, '\0');
        char control[CMSG_SPACE(sizeof(int))];
        iovec vector{data.data(), data.size()};
        msghdr message{};
        message.msg_iov = &vector;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        const ssize_t length = ::recvmsg(socket_, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
        // Normally this means the queue is empty, since the call doesn't wait.
        if (length < 0) {
            break;
        }
        // The kernel sets msg_controllen to what it delivered, so an empty datagram without
        // control data isn't counted here.
        if (length == 0 && message.msg_controllen > 0) {
            // A memory file with the entry: counted, not read.
            const cmsghdr* header = CMSG_FIRSTHDR(&message);
            if (header != nullptr && header->cmsg_type == SCM_RIGHTS) {
                // The received descriptor now belongs to this process and would leak if left open.
                int fd = -1;
                std::memcpy(&fd, CMSG_DATA(header), sizeof fd);
                ::close(fd);
            }
            ++oversized_;
            continue;
        }
        data.resize(static_cast<std::size_t>(length));
        received_.push_back(parseEntry(data));
    }
}

// Matches the whole text, not a part of it, and keeps the order of arrival; entries without a
// MESSAGE field are passed over.
std::vector<JournalEntry> withMessage(const std::vector<JournalEntry>& entries, const std::string& message)
{
    std::vector<JournalEntry> found;
    for (const JournalEntry& entry : entries) {
        const auto it = entry.find("MESSAGE");
        if (it != entry.end() && it->second == message) {
            found.push_back(entry);
        }
    }
    return found;
}

}  // namespace log_test
