#pragma once
// The viewer's frame-rate readout, without a font library: a 3x5 bitmap
// font for digits, '.', ' ' and "fps", turned into filled rectangles; and
// the meter that says what rate to show.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace devicectl {

struct OverlayRect {
    int x = 0;
    int y = 0;
    int w = 0;
    int h = 0;
};

// The lit cells of `text` as rectangles of `scale` x `scale` pixels, the
// first glyph's top-left corner at (x, y), one cell between glyphs.
// Characters the font lacks are left blank.
std::vector<OverlayRect> textRects(std::string_view text, int x, int y, int scale);
// The size textRects(text, ...) covers.
OverlayRect textBounds(std::string_view text, int x, int y, int scale);

// Frames shown per second over the last half second or more.
class RateMeter {
public:
    using Clock = std::chrono::steady_clock;

    void frameShown(Clock::time_point now);
    // The rate of the last completed period; 0 before the first.
    double rate() const { return rate_; }
    // "29.9 fps".
    std::string text() const;

private:
    static constexpr std::chrono::milliseconds kPeriod{500};
    Clock::time_point periodStart_{};
    std::uint64_t framesInPeriod_ = 0;
    double rate_ = 0;
};

}  // namespace devicectl
