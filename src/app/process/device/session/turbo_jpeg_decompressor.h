#pragma once
// TurboJpegDecompressor: the one owner of a TurboJPEG decompressor handle
// (tjInitDecompress ... tjDestroy). A stream's video thread reads each
// camera frame's JPEG header and decodes it to packed BGR through it.
//
// Move-only; not thread-safe: one thread uses it at a time (the video thread
// while it runs, otherwise whoever starts or stops the stream).

#include <cstddef>
#include <cstdint>

namespace device_helper {

class TurboJpegDecompressor {
public:
    // No decompressor.
    TurboJpegDecompressor() = default;
    ~TurboJpegDecompressor() { reset(); }
    TurboJpegDecompressor(TurboJpegDecompressor&& other) noexcept;
    TurboJpegDecompressor& operator=(TurboJpegDecompressor&& other) noexcept;
    TurboJpegDecompressor(const TurboJpegDecompressor&) = delete;
    TurboJpegDecompressor& operator=(const TurboJpegDecompressor&) = delete;

    // A new decompressor; an empty one when TurboJPEG cannot make it.
    static TurboJpegDecompressor create();

    explicit operator bool() const { return handle_ != nullptr; }
    // The TurboJPEG handle, or null.
    void* get() const { return handle_; }

    // Destroys the decompressor held, if any.
    void reset();
    // Replaces the decompressor by a new one (empty when none can be made).
    // After a failed header read TurboJPEG refuses every later header on the
    // same handle, so a bad frame must not keep its handle.
    void renew();

    // tjDecompressHeader3: the picture's size, subsampling and colour space.
    // False when the header cannot be read (or there is no decompressor).
    bool readHeader(const uint8_t* jpeg, size_t bytes, int& width, int& height, int& subsampling,
                    int& colorspace) const;
    // tjDecompress2 of the whole picture into `out` as packed BGR rows of
    // width * 3 bytes, with the fast DCT. False when decoding fails.
    bool decodeToBgr(const uint8_t* jpeg, size_t bytes, uint8_t* out, int width, int height) const;
    // TurboJPEG's text for the last failure of this decompressor.
    const char* errorText() const;

private:
    explicit TurboJpegDecompressor(void* handle) : handle_(handle) { }

    void* handle_ = nullptr;  // tjhandle
};

}  // namespace device_helper
