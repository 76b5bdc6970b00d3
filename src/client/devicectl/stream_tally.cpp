/*
 * Keeps the running totals of a stream, estimates lost frames from timestamp gaps and redraws the
 * progress line. The owner calls count for each accepted frame and finish before printing anything
 * else.
 */
#include "stream_tally.h"

#include <cmath>

namespace devicectl {

std::optional<std::pair<int, int>> knownFrameSize(const orvel::Frame& frame, const orvel::FrameStream& stream)
{
    if (frame.kind == orvel::Frame::Kind::kMjpeg || stream.noticesReceived() > 0) {
        return std::make_pair(frame.width, frame.height);
    }
    return std::nullopt;
}

StreamTally::StreamTally(std::FILE* progress, std::string label) : progress_(progress), label_(std::move(label)) { }

void StreamTally::count(const orvel::Frame& frame)
{
    ++frames_;
    bytes_ += frame.bytes.size();
    width_ = frame.width;
    height_ = frame.height;
    // At 30 fps a gap of 100 ms is 3 intervals, so 2 frames were missed; 33 ms is 0.99, rounds to
    // 1 and adds none.
    if (rate_ > 0 && frame.timestampMs > 0 && lastTimestampMs_ > 0 && frame.timestampMs > lastTimestampMs_) {
        const double intervals = static_cast<double>(frame.timestampMs - lastTimestampMs_) * rate_ / 1000.0;
        const auto whole = static_cast<std::uint64_t>(std::llround(intervals));
        missed_ += whole > 1 ? whole - 1 : 0;
    }
    // A timestamp that went backwards adds no missed frames but becomes the new reference; a
    // missing one leaves the old reference in place.
    if (frame.timestampMs > 0) {
        lastTimestampMs_ = frame.timestampMs;
    }
    const Clock::time_point now = Clock::now();
    // At most four redraws a second. The trailing spaces in the format cover leftovers of a
    // slightly longer earlier line.
    if (progress_ != nullptr && now - lastDrawn_ >= std::chrono::milliseconds(250)) {
        lastDrawn_ = now;
        drawn_ = true;
        std::fprintf(progress_, "\r%s  %dx%d  frames %llu  missed %llu  %.1f fps   ", label_.c_str(), width_, height_,
                     static_cast<unsigned long long>(frames_), static_cast<unsigned long long>(missed_), rate());
        std::fflush(progress_);
    }
}

void StreamTally::finish()
{
    if (drawn_) {
        std::fprintf(progress_, "\n");
        std::fflush(progress_);
        drawn_ = false;
    }
}

double StreamTally::seconds() const
{
    return std::chrono::duration<double>(Clock::now() - started_).count();
}

double StreamTally::rate() const
{
    const double s = seconds();
    return s > 0 ? static_cast<double>(frames_) / s : 0.0;
}

}  // namespace devicectl
