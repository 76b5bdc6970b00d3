// Generated MJPEG frames with a counter, cheap enough for hundreds of frames
// per second: the frame is encoded once as strips of one MCU row, each
// ending at a restart marker, and only the strips under the counter are
// encoded again for every frame.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <turbojpeg.h>

namespace ovtest::vcam {

struct TjDeleter {
  void operator()(void* handle) const {
    if (handle) tjDestroy(handle);
  }
};
using TjHandle = std::unique_ptr<void, TjDeleter>;

class JpegStripComposer {
 public:
  JpegStripComposer(uint16_t width, uint16_t height, int quality);

  // A complete baseline JPEG (4:2:2) showing `counter`.
  std::vector<uint8_t> compose(uint64_t counter);

  // False when the encoder's tables differed between strips and every frame
  // is encoded whole instead (never expected with TurboJPEG's fixed tables).
  bool usesStrips() const { return useStrips_; }

 private:
  std::vector<uint8_t> encode(const uint8_t* rgb, uint32_t rows) const;
  std::vector<uint8_t> stripData(const uint8_t* rgb, uint32_t rows) const;

  uint16_t width_;
  uint16_t height_;
  int quality_;
  TjHandle encoder_;
  bool useStrips_ = true;
  uint32_t stripRows_ = 8;
  uint32_t counterStrips_ = 0;
  std::vector<uint8_t> header_;                    // SOI .. SOS, with DRI
  std::vector<std::vector<uint8_t>> staticStrips_;  // entropy data of strips below the counter
  std::vector<uint8_t> counterRgb_;                 // pattern under the counter strips
};

}  // namespace ovtest::vcam
