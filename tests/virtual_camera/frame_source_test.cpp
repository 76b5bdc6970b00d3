/*
 * Tests the frame producers by turning their output back into pixels or text and comparing it with
 * what went in. JPEG frames go through decodeRgb and are compared with the generated pattern, with
 * a second frame, or with the digit dots. The directory tests use short text strings as file
 * contents, so the order and index of the frames handed out can be read straight from their bytes.
 * The YUYV test needs no decoder and compares raw bytes by row.
 */
#include <turbojpeg.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "model/frame_source.h"
#include "model/jpeg_strips.h"
#include "model/test_pattern.h"

namespace {

using namespace ovtest;
using namespace ovtest::vcam;
namespace fs = std::filesystem;

// Returns an empty vector on failure, which callers test for before using the size. The header is
// read first because it gives the size of the output buffer. Pitch 0 means rows without padding,
// so pixel (x, y) starts at (y * width + x) * 3.
std::vector<uint8_t> decodeRgb(const std::vector<uint8_t>& jpeg, int& width, int& height) {
  TjHandle decoder(tjInitDecompress());
  int sub = 0, space = 0;
  if (tjDecompressHeader3(decoder.get(), jpeg.data(), jpeg.size(), &width, &height, &sub, &space) != 0) return {};
  std::vector<uint8_t> rgb(size_t(width) * height * 3);
  if (tjDecompress2(decoder.get(), jpeg.data(), jpeg.size(), rgb.data(), width, 0, height, TJPF_RGB, 0) != 0) return {};
  return rgb;
}

TEST(JpegStripComposer, FramesDecodeToThePatternWithTheCounterOnTop) {
  for (const auto& [w, h] : std::vector<std::pair<uint16_t, uint16_t>>{{640, 480}, {641, 483}, {1920, 1080}, {32, 8}}) {
    SCOPED_TRACE(testing::Message() << w << "x" << h);
    JpegStripComposer composer(w, h, 85);
    EXPECT_TRUE(composer.usesStrips());
    // The two counters differ in all eight positions, so no digit cell is the same in both frames.
    const std::vector<uint8_t> a = composer.compose(12345678), b = composer.compose(87654321);
    int aw = 0, ah = 0, bw = 0, bh = 0;
    const std::vector<uint8_t> ra = decodeRgb(a, aw, ah), rb = decodeRgb(b, bw, bh);
    ASSERT_FALSE(ra.empty());
    ASSERT_FALSE(rb.empty());
    EXPECT_EQ(aw, w);
    EXPECT_EQ(ah, h);
    const CounterBox box = counterBox(w, h);
    // JPEG codes blocks of 8 rows, so the counter can alter pixels down to the end of the last
    // block it touches. The bottom edge is rounded up to match: an edge at row 50 gives 57 / 8 * 8
    // = 56.
    const uint32_t counterRows = (box.y + box.height + 7) / 8 * 8;
    const std::vector<uint8_t> pattern = patternRows(w, h, 0, h);
    double error = 0;
    size_t samples = 0;
    for (size_t i = size_t{counterRows} * w * 3; i < ra.size(); ++i, ++samples) {
      ASSERT_EQ(ra[i], rb[i]) << "below the counter the frames are the same";
      error += std::abs(int(ra[i]) - int(pattern[i]));
    }
    // On a very low frame the counter rows may reach the bottom, leaving no samples to divide by.
    // The mean may differ by up to 8 levels because JPEG is lossy.
    if (samples) {
      EXPECT_LT(error / samples, 8.0);
    }
    EXPECT_NE(std::vector<uint8_t>(ra.begin(), ra.begin() + counterRows * w * 3),
              std::vector<uint8_t>(rb.begin(), rb.begin() + counterRows * w * 3));
  }
}

TEST(JpegStripComposer, CounterDigitsAreReadableInTheDecodedFrame) {
  JpegStripComposer composer(640, 480, 90);
  int w = 0, h = 0;
  const std::vector<uint8_t> rgb = decodeRgb(composer.compose(10), w, h);
  const CounterBox box = counterBox(640, 480);
  // read back each digit cell by sampling dot centres
  std::string digits;
  // A digit takes 5 dot columns plus one gap, after a margin of one dot. Cell 2, column 3 is
  // therefore dot 1 + 12 + 3 = 16; at a scale of 4 its centre lies 16 * 4 + 2 = 66 pixels right of
  // box.x. A cell that matches no digit reads as '?'.
  for (unsigned cell = 0; cell < kCounterDigits; ++cell) {
    int found = -1;
    for (unsigned d = 0; d < 10 && found < 0; ++d) {
      bool match = true;
      for (unsigned row = 0; row < 7 && match; ++row)
        for (unsigned col = 0; col < 5 && match; ++col) {
          const uint32_t x = box.x + (1 + cell * 6 + col) * box.scale + box.scale / 2;
          const uint32_t y = box.y + (1 + row) * box.scale + box.scale / 2;
          const bool lit = rgb[(size_t(y) * w + x) * 3] > 128;
          match = lit == digitDot(d, col, row);
        }
      if (match) found = static_cast<int>(d);
    }
    digits += found < 0 ? '?' : static_cast<char>('0' + found);
  }
  EXPECT_EQ(digits, "00000010");
}

class DirectorySourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so this must be a writable array and not a string
    // literal.
    char pattern[] = "/tmp/vcam-frames-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }
  void write(const std::string& name, const std::string& content) {
    std::ofstream(dir_ / name, std::ios::binary) << content;
  }
  fs::path dir_;
};

TEST_F(DirectorySourceTest, FilesCycleInByteWiseNameOrderFromEveryStreamStart) {
  write("b.jpg", "B");
  write("a2.jpg", "A2");
  // '.' sorts before '2' in byte order, so a.JPG comes ahead of a2.jpg. The upper-case extension
  // also counts as a frame, while notes.txt does not.
  write("a.JPG", "A");
  write("c.jpeg", "C");
  write("notes.txt", "not a frame");
  FrameSourceSpec spec;
  spec.kind = FrameSourceKind::Directory;
  spec.directory = dir_;
  CameraFrameSource source(spec);
  EXPECT_EQ(source.largestFile(), 2u);
  const auto next = [&] {
    const SourceFrame f = source.next({VideoFormat::Mjpeg, 640, 480, false, 0});
    return std::to_string(f.sourceIndex) + ":" + std::string(f.bytes->begin(), f.bytes->end());
  };
  EXPECT_EQ(next(), "0:A");
  EXPECT_EQ(next(), "1:A2");
  EXPECT_EQ(next(), "2:B");
  EXPECT_EQ(next(), "3:C");
  EXPECT_EQ(next(), "0:A");
  // The cursor stands at index 1 here, so without the reset the next frame would be "1:A2".
  source.resetCursor();
  EXPECT_EQ(next(), "0:A");
  // stills without a still directory are generated at their own size
  const SourceFrame still = source.next({VideoFormat::Mjpeg, 320, 240, true, 5});
  int w = 0, h = 0;
  EXPECT_FALSE(decodeRgb(*still.bytes, w, h).empty());
  EXPECT_EQ(w, 320);
  EXPECT_EQ(still.sourceIndex, -1);
}

TEST_F(DirectorySourceTest, EmptyOrMissingDirectoryIsAnError) {
  write("readme", "x");
  FrameSourceSpec spec;
  spec.kind = FrameSourceKind::Directory;
  spec.directory = dir_;
  // A directory holding no frame files counts as empty. The braces matter: with parentheses the
  // statement would declare a variable named spec.
  EXPECT_THROW(CameraFrameSource{spec}, std::runtime_error);
  spec.directory = dir_ / "missing";
  EXPECT_THROW(CameraFrameSource{spec}, std::runtime_error);
}

TEST(GeneratedFrames, YuyvFramesHaveTheSizeAndShowTheCounter) {
  GeneratedFrames frames(85);
  const std::vector<uint8_t> a = frames.yuyv(640, 480, 1), b = frames.yuyv(640, 480, 8);
  ASSERT_EQ(a.size(), 640u * 480 * 2);
  const CounterBox box = counterBox(640, 480);
  size_t differing = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] == b[i]) continue;
    ++differing;
    // A row is 640 * 2 = 1280 bytes, so byte 12805 lies in row 10. A difference outside the
    // counter's rows fails the test.
    const size_t y = i / (640 * 2);
    EXPECT_TRUE(y >= box.y && y < box.y + box.height);
  }
  EXPECT_GT(differing, 0u);
}

}  // namespace
