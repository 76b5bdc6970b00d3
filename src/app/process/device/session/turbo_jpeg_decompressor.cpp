#include "turbo_jpeg_decompressor.h"

#include <utility>

#include <turbojpeg.h>

namespace device_helper {

TurboJpegDecompressor::TurboJpegDecompressor(TurboJpegDecompressor&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr))
{
}

TurboJpegDecompressor& TurboJpegDecompressor::operator=(TurboJpegDecompressor&& other) noexcept
{
    if (this != &other) {
        reset();
        handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
}

TurboJpegDecompressor TurboJpegDecompressor::create()
{
    return TurboJpegDecompressor(tjInitDecompress());
}

void TurboJpegDecompressor::reset()
{
    if (handle_ != nullptr) {
        tjDestroy(std::exchange(handle_, nullptr));
    }
}

void TurboJpegDecompressor::renew()
{
    reset();
    handle_ = tjInitDecompress();
}

bool TurboJpegDecompressor::readHeader(const uint8_t* jpeg, size_t bytes, int& width, int& height, int& subsampling,
                                       int& colorspace) const
{
    return tjDecompressHeader3(handle_, jpeg, static_cast<unsigned long>(bytes), &width, &height, &subsampling,
                               &colorspace) == 0;
}

bool TurboJpegDecompressor::decodeToBgr(const uint8_t* jpeg, size_t bytes, uint8_t* out, int width, int height) const
{
    return tjDecompress2(handle_, jpeg, static_cast<unsigned long>(bytes), out, width, width * 3, height, TJPF_BGR,
                         TJFLAG_FASTDCT) == 0;
}

const char* TurboJpegDecompressor::errorText() const
{
    return tjGetErrorStr2(handle_);
}

}  // namespace device_helper
