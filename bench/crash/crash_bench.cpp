// How long a crash takes to become a dump, and how big the dump is.
//
// Runs the crash tests' crasher (daemon settings: dumps in a temporary log
// directory, the daemon's callback) again and again: a SIGSEGV on a worker
// thread, and a dump on request, each with a few and with many waiting
// threads. The crasher prints the monotonic time just before the faulting
// store (or the request) and again when the caller's crash callback runs,
// which is after the dump file is closed and the marker written. Figures are
// absolute (milliseconds, bytes): they drift between runs on a shared
// machine, so compare rows of one run.
//
//   crash_bench [--runs N]     (default 20 per row)

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Sample {
    double milliseconds = 0;
    std::uintmax_t dumpBytes = 0;
};

long long field(const std::string& text, const std::string& name)
{
    const std::size_t at = text.find(name);
    return at == std::string::npos ? -1 : std::atoll(text.c_str() + at + name.size());
}

// One crasher run in a fresh log directory; false when it left no dump.
bool runOnce(const std::string& action, int threads, Sample& sample)
{
    char pattern[] = "/tmp/ov_crash_bench_XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
        return false;
    }
    const fs::path logDir = fs::path(pattern) / "logs";
    const int out = ::memfd_create("crasher_stdout", MFD_CLOEXEC);
    const std::string threadCount = std::to_string(threads);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out, STDOUT_FILENO);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, STDERR_FILENO);
        ::execl(OV_CRASHER_PATH, OV_CRASHER_PATH, "--log-dir", logDir.c_str(), "--threads", threadCount.c_str(),
                "--timing", action.c_str(), nullptr);
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    std::string text(4096, '\0');
    text.resize(static_cast<std::size_t>(std::max<ssize_t>(0, ::pread(out, text.data(), text.size(), 0))));
    ::close(out);

    const long long crashAt = field(text, "crash_at_ns=");
    const long long dumpDone = field(text, "dump_done_ns=");
    bool ok = crashAt > 0 && dumpDone > crashAt;
    std::error_code ec;
    std::uintmax_t bytes = 0;
    for (const auto& entry : fs::directory_iterator(logDir / "crash_dumps", ec)) {
        bytes = entry.file_size(ec);
    }
    ok = ok && bytes > 0;
    sample.milliseconds = static_cast<double>(dumpDone - crashAt) / 1e6;
    sample.dumpBytes = bytes;
    fs::remove_all(pattern, ec);
    return ok;
}

template <typename T>
T percentile(std::vector<T> values, double p)
{
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5)];
}

}  // namespace

int main(int argc, char** argv)
{
    int runs = 20;
    if (argc == 3 && std::strcmp(argv[1], "--runs") == 0) {
        runs = std::max(1, std::atoi(argv[2]));
    }
    std::printf("crash_bench: %d runs per row; time from the crash (or request) to the crash callback\n", runs);
    std::printf("%-30s %8s %10s %10s %10s %12s\n", "case", "threads", "median_ms", "p90_ms", "max_ms", "dump_bytes");
    const struct {
        const char* label;
        const char* action;
        int waiting;
    } rows[] = {
        {"SIGSEGV on a worker thread", "segv-worker", 2},
        {"SIGSEGV on a worker thread", "segv-worker", 32},
        {"dump on request", "request", 2},
        {"dump on request", "request", 32},
    };
    for (const auto& row : rows) {
        std::vector<double> times;
        std::vector<std::uintmax_t> sizes;
        for (int i = 0; i < runs; ++i) {
            Sample sample;
            if (runOnce(row.action, row.waiting, sample)) {
                times.push_back(sample.milliseconds);
                sizes.push_back(sample.dumpBytes);
            }
        }
        if (times.empty()) {
            std::printf("%-30s %8s no dump written\n", row.label, "-");
            continue;
        }
        // Threads in the dump: main, the waiting ones, and the crashing worker.
        const int inDump = 1 + row.waiting + (std::strcmp(row.action, "segv-worker") == 0 ? 1 : 0);
        std::printf("%-30s %8d %10.2f %10.2f %10.2f %12ju\n", row.label, inDump, percentile(times, 0.5),
                    percentile(times, 0.9), percentile(times, 1.0), percentile(sizes, 0.5));
    }
    return 0;
}
