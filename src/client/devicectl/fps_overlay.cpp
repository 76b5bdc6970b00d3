/*
 * Turns a short text into rectangles that a caller can fill, and measures the frame rate such a
 * text reports. textRects looks each character up in a small bitmap table and emits one square per
 * set bit, while textBounds works from the text's length alone, so both must keep the same cell
 * spacing. RateMeter counts frames until a period has run its length, then stores the rate that
 * text() formats until the next period completes.
 */
#include "fps_overlay.h"

#include <array>
#include <cstdio>

namespace devicectl {
namespace {

constexpr int kGlyphWidth = 3;
constexpr int kGlyphHeight = 5;

// Rows top to bottom, bit 2 the left column.
struct Glyph {
    char c;
    std::array<std::uint8_t, kGlyphHeight> rows;
};

constexpr Glyph kFont[] = {
    {'0', {0b111, 0b101, 0b101, 0b101, 0b111}}, {'1', {0b010, 0b110, 0b010, 0b010, 0b111}},
    {'2', {0b111, 0b001, 0b111, 0b100, 0b111}}, {'3', {0b111, 0b001, 0b111, 0b001, 0b111}},
    {'4', {0b101, 0b101, 0b111, 0b001, 0b001}}, {'5', {0b111, 0b100, 0b111, 0b001, 0b111}},
    {'6', {0b111, 0b100, 0b111, 0b101, 0b111}}, {'7', {0b111, 0b001, 0b010, 0b010, 0b010}},
    {'8', {0b111, 0b101, 0b111, 0b101, 0b111}}, {'9', {0b111, 0b101, 0b111, 0b001, 0b111}},
    {'.', {0b000, 0b000, 0b000, 0b000, 0b010}}, {'f', {0b011, 0b100, 0b110, 0b100, 0b100}},
    {'p', {0b110, 0b101, 0b110, 0b100, 0b100}}, {'s', {0b011, 0b100, 0b010, 0b001, 0b110}},
};

const Glyph* glyphFor(char c)
{
    for (const Glyph& g : kFont) {
        if (g.c == c) {
            return &g;
        }
    }
    return nullptr;
}

}  // namespace

std::vector<OverlayRect> textRects(std::string_view text, int x, int y, int scale)
{
    std::vector<OverlayRect> rects;
    int left = x;
    for (const char c : text) {
        if (const Glyph* g = glyphFor(c)) {
            for (int row = 0; row < kGlyphHeight; ++row) {
                for (int col = 0; col < kGlyphWidth; ++col) {
                    // Column 0 reads bit 2 and column 2 reads bit 0, so 0b110 lights the left and
                    // middle cells.
                    if ((g->rows[static_cast<std::size_t>(row)] >> (kGlyphWidth - 1 - col) & 1) != 0) {
                        rects.push_back({left + col * scale, y + row * scale, scale, scale});
                    }
                }
            }
        }
        // Advances for unknown characters too, which is how a space gets its width.
        left += (kGlyphWidth + 1) * scale;
    }
    return rects;
}

OverlayRect textBounds(std::string_view text, int x, int y, int scale)
{
    const int glyphs = static_cast<int>(text.size());
    // The gap after the last glyph is not counted: 8 characters at scale 2 give (8 * 4 - 1) * 2 =
    // 62 pixels.
    const int width = glyphs == 0 ? 0 : (glyphs * (kGlyphWidth + 1) - 1) * scale;
    return {x, y, width, kGlyphHeight * scale};
}

void RateMeter::frameShown(Clock::time_point now)
{
    if (periodStart_ == Clock::time_point{}) {
        periodStart_ = now;
    }
    ++framesInPeriod_;
    const auto elapsed = now - periodStart_;
    if (elapsed >= kPeriod) {
        // Frames after the one that opened the period, over its length.
        rate_ = static_cast<double>(framesInPeriod_ - 1) / std::chrono::duration<double>(elapsed).count();
        // The closing frame also opens the next period, so no interval is lost: 16 frames spanning
        // 500 ms give 15 / 0.5 = 30.
        periodStart_ = now;
        framesInPeriod_ = 1;
    }
}

std::string RateMeter::text() const
{
    char out[32];
    std::snprintf(out, sizeof out, "%.1f fps", rate_);
    return out;
}

}  // namespace devicectl
