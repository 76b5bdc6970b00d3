/*
 * Paints the RGB test picture and the decimal counter on top of it. Pattern colours depend only on
 * the position in the full picture, and the counter's box only on the picture size, so a caller
 * can produce or redraw a range of rows that matches the whole. drawCounterRgb() takes its place
 * from counterBox() and its dots from digitDot().
 */
#include "model/test_pattern.h"

#include <algorithm>
#include <array>

namespace ovtest::vcam {

namespace {

// 5 x 7 dot font, one byte per row, bit 4 = leftmost column.
constexpr std::array<std::array<uint8_t, 7>, 10> kFont = {{
    {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E},  // 0
    {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E},  // 1
    {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F},  // 2
    {0x1F, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0E},  // 3
    {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02},  // 4
    {0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E},  // 5
    {0x06, 0x08, 0x10, 0x1E, 0x11, 0x11, 0x0E},  // 6
    {0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08},  // 7
    {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E},  // 8
    {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x02, 0x0C},  // 9
}};

constexpr unsigned kGlyphWidth = 5, kGlyphHeight = 7, kAdvance = 6;

}  // namespace

// Out-of-range arguments give an unlit dot, and the tests before the lookup keep the index and the
// shift valid. Column 0 is bit 4: the top row of digit 1, 0x04, lights column 2.
bool digitDot(unsigned digit, unsigned col, unsigned row) {
  return digit < 10 && col < kGlyphWidth && row < kGlyphHeight && (kFont[digit][row] >> (4 - col)) & 1;
}

std::vector<uint8_t> patternRows(uint16_t width, uint16_t height, uint32_t firstRow, uint32_t rows) {
  std::vector<uint8_t> rgb(size_t{width} * rows * 3);
  static constexpr std::array<std::array<uint8_t, 3>, 8> kBars = {{{235, 235, 235},
                                                                    {235, 235, 16},
                                                                    {16, 235, 235},
                                                                    {16, 235, 16},
                                                                    {235, 16, 235},
                                                                    {235, 16, 16},
                                                                    {16, 16, 235},
                                                                    {16, 16, 16}}};
  for (uint32_t r = 0; r < rows; ++r) {
    // Colours are computed from the absolute row, while the buffer starts at firstRow.
    const uint32_t y = firstRow + r;
    uint8_t* row = &rgb[size_t{r} * width * 3];
    for (uint32_t x = 0; x < width; ++x) {
      uint8_t* p = row + size_t{x} * 3;
      if (y * 3 >= height && y * 3 < height * 2u) {
        // middle third: colour bars with a fine texture
        const auto& bar = kBars[std::min<size_t>(7, size_t{x} * 8 / width)];
        const uint8_t texture = static_cast<uint8_t>(((x ^ y) & 7) * 3);
        // The texture takes 0 to 21 off bright channels, so 235 drops to 214 at most. Dark
        // channels of 16 are left alone, as they would wrap below 0.
        for (int c = 0; c < 3; ++c) p[c] = static_cast<uint8_t>(bar[c] - (bar[c] > 128 ? texture : 0));
      } else {
        // smooth gradients with a soft diagonal wave
        const uint32_t wave = (x + y) % 64;
        p[0] = static_cast<uint8_t>(x * 255u / std::max<uint32_t>(1, width - 1u));
        p[1] = static_cast<uint8_t>(y * 255u / std::max<uint32_t>(1, height - 1u));
        // The wave rises from 0 to 31 and falls back over 64 diagonals, which keeps blue between
        // 96 and 189.
        p[2] = static_cast<uint8_t>(96 + (wave < 32 ? wave : 63 - wave) * 3);
      }
    }
  }
  return rgb;
}

CounterBox counterBox(uint16_t width, uint16_t height) {
  CounterBox box;
  // One font dot is height / 90 pixels, so 5 at a height of 480, and shrinks until the digits fit
  // the width. At scale 1 it stops, and the box is clipped to the picture instead.
  box.scale = std::max<uint32_t>(1, height / 90);
  while (box.scale > 1 && (kCounterDigits * kAdvance + 2) * box.scale > width) --box.scale;
  box.x = std::min<uint32_t>(box.scale * 2, width - 1u);
  box.y = std::min<uint32_t>(box.scale * 2, height - 1u);
  box.width = std::min<uint32_t>((kCounterDigits * kAdvance + 2) * box.scale, width - box.x);
  box.height = std::min<uint32_t>((kGlyphHeight + 2) * box.scale, height - box.y);
  return box;
}

void drawCounterRgb(std::vector<uint8_t>& rgb, uint16_t width, uint16_t height, uint32_t firstRow, uint32_t rows,
                    uint64_t counter) {
  const CounterBox box = counterBox(width, height);
  unsigned digits[kCounterDigits];
  for (unsigned i = 0; i < kCounterDigits; ++i) {
    // Fills from the last digit backwards, which gives leading zeros; digits beyond kCounterDigits
    // are lost from the high end.
    digits[kCounterDigits - 1 - i] = static_cast<unsigned>(counter % 10);
    counter /= 10;
  }
  for (uint32_t y = std::max(box.y, firstRow); y < std::min(box.y + box.height, firstRow + rows); ++y) {
    uint8_t* row = &rgb[size_t{y - firstRow} * width * 3];
    const uint32_t dy = (y - box.y) / box.scale;  // font row + 1 (one dot of margin)
    for (uint32_t x = box.x; x < box.x + box.width; ++x) {
      const uint32_t dx = (x - box.x) / box.scale;
      bool lit = false;
      if (dx >= 1 && dy >= 1 && dy <= kGlyphHeight) {
        // Dot column 0 is margin, then each digit takes 6 columns: dx = 8 is column 1 of the
        // second digit. Column 5 is the gap, which digitDot() reports as unlit.
        const unsigned cell = (dx - 1) / kAdvance;
        if (cell < kCounterDigits) lit = digitDot(digits[cell], (dx - 1) % kAdvance, dy - 1);
      }
      const uint8_t v = lit ? 255 : 0;
      uint8_t* p = row + size_t{x} * 3;
      p[0] = p[1] = p[2] = v;
    }
  }
}

}  // namespace ovtest::vcam
