#pragma once
// Rotation of the files that the process's standard output and error are
// redirected to, like the main log's: once a file holds its size limit it
// becomes NAME.1.EXT (older ones move up one, NAME.N.EXT for the count N is
// the oldest kept, anything beyond it goes) and a fresh NAME.EXT takes its
// place on the descriptor.
//
// How: rename, then dup2 of the fresh file onto the descriptor. Every writer
// of the descriptor (stdio, the logger's console sink, the system log, the
// crash handler in signal context) keeps writing to the same descriptor
// number and loses no line: a write lands whole in the old file (renamed and
// kept) or in the new one. Nothing stands between a writer and its file (no
// pipe to a thread that would die with the process), so the last lines before
// a crash are in the file.
//
// Thread rules: installOutputRotation() on the main thread at start-up,
// before other threads exist; checkOutputRotation() and rotateIfNeeded() from
// any thread afterwards, not in signal context (they take a lock, only by
// trying: a check that finds another one running returns at once).

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <sys/types.h>

namespace ov::platform {

// A descriptor and the file it was redirected to.
struct RotatedOutput {
    int fd = -1;
    std::string path;
};

class OutputRotation {
public:
    // Each output's file is rotated once it holds `maxBytes` or more; `maxFiles`
    // rotated files are kept beside it.
    OutputRotation(std::vector<RotatedOutput> outputs, std::size_t maxBytes, std::size_t maxFiles);

    OutputRotation(const OutputRotation&) = delete;
    OutputRotation& operator=(const OutputRotation&) = delete;

    // Rotates every output whose file is due and returns how many it rotated.
    // A rotation that fails (a directory that cannot be written, no
    // descriptor left) leaves the output writing to its file as before and
    // is tried again once the file has grown by another tenth of the limit.
    std::size_t rotateIfNeeded();

    // NAME.EXT's rotated name number `index` (index 0: the file itself), as
    // the main log's rotating sink names its files.
    static std::string rotatedName(const std::string& path, std::size_t index);

private:
    struct Output {
        RotatedOutput output;
        off_t retryAt;  // size from which the next attempt is made
    };

    bool rotate(Output& output);

    const std::size_t maxBytes_;
    const std::size_t maxFiles_;
    std::mutex mutex_;  // guards outputs_; only ever tried
    std::vector<Output> outputs_;
};

// Makes `rotation` the one checkOutputRotation() runs (null: none); it stays
// for the rest of the process. Main thread, start-up only: a rotation in use
// must not be replaced.
void installOutputRotation(std::unique_ptr<OutputRotation> rotation);

// Runs the installed rotation's rotateIfNeeded(); nothing when none is
// installed. One fstat per output unless a file is due. Any thread.
void checkOutputRotation();

}  // namespace ov::platform
