// Pixels of the generated test frames: a fixed pattern and a frame counter
// drawn in large digits in the top-left corner.
#pragma once

#include <cstdint>
#include <vector>

namespace ovtest::vcam {

// RGB, 3 bytes per pixel, rows [firstRow, firstRow + rows) of a width x height frame.
std::vector<uint8_t> patternRows(uint16_t width, uint16_t height, uint32_t firstRow, uint32_t rows);

struct CounterBox {
  uint32_t x = 0, y = 0, width = 0, height = 0;  // covers the counter digits
  uint32_t scale = 1;                            // pixels per font dot
};

// Where the counter of a frame of this size goes (always inside the frame).
CounterBox counterBox(uint16_t width, uint16_t height);

// Draws the decimal counter into RGB rows [firstRow, firstRow + rows) held in
// `rgb` (row pitch width * 3).
void drawCounterRgb(std::vector<uint8_t>& rgb, uint16_t width, uint16_t height, uint32_t firstRow, uint32_t rows,
                    uint64_t counter);

// Whether font dot (col, row) of digit d is lit (5 x 7 font).
bool digitDot(unsigned digit, unsigned col, unsigned row);
inline constexpr unsigned kCounterDigits = 8;

}  // namespace ovtest::vcam
