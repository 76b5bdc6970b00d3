/*
 * Saves one frame as a still image, choosing the format by the file name. Frames come as packed
 * BGR pixels or as JPEG data, so four paths exist: BGR is encoded to either format, JPEG is
 * decoded for a PNG, and JPEG to JPEG is written byte for byte. Decoding or JPEG compression
 * finishes before the output file is opened, so a failure there leaves an existing file as it was.
 * Failures are thrown as exceptions, and the frame is only read.
 */
#include "png_snapshot.h"

#include <png.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include "command_line.h"

namespace devicectl {
namespace {

// Lets unique_ptr close the file on every way out, exceptions included; it is not called for a
// null pointer. The result of fclose() is dropped, so the writers flush first to learn of errors.
struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

// Packed BGR rows (width * 3 bytes each) to an RGB PNG.
void writeBgrPng(const unsigned char* bgr, int width, int height, const std::string& path)
{
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "wb"));
    if (!file) {
        throw std::runtime_error("cannot write " + path + ": " + std::strerror(errno));
    }
    // With no error callbacks given, libpng uses its own, which jump to the setjmp() below.
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
    if (png == nullptr || info == nullptr) {
        png_destroy_write_struct(&png, nullptr);
        throw std::runtime_error("cannot write " + path + ": libpng could not start");
    }
    // Pointers into the caller's pixels, not copies. With a width of 640, row 2 starts at byte 2 *
    // 640 * 3 = 3840. The product is taken in size_t so that large images do not overflow int.
    std::vector<png_const_bytep> rows(static_cast<std::size_t>(height));
    for (int y = 0; y < height; ++y) {
        rows[static_cast<std::size_t>(y)] = bgr + static_cast<std::size_t>(y) * static_cast<std::size_t>(width) * 3;
    }
    // libpng reports errors by longjmp: nothing with a destructor may be
    // created between here and the end of the writing.
    if (setjmp(png_jmpbuf(png)) != 0) {
        png_destroy_write_struct(&png, &info);
        throw std::runtime_error("cannot write " + path + ": libpng failed (disk full?)");
    }
    png_init_io(png, file.get());
    png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8, PNG_COLOR_TYPE_RGB,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    // The pixels are in BGR order but PNG stores RGB; libpng swaps them while writing, so the
    // caller's buffer stays untouched.
    png_set_bgr(png);
    png_write_rows(png, const_cast<png_bytepp>(rows.data()), static_cast<png_uint_32>(height));
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    // Bytes may still sit in the stdio buffer; flushing brings a late write error out while it can
    // still be reported.
    if (std::fflush(file.get()) != 0) {
        throw std::runtime_error("cannot write " + path + ": " + std::strerror(errno));
    }
}

}  // namespace

// Any kind other than kBgr is taken to be JPEG, and the decoder rejects data that is not.
void writePngSnapshot(const orvel::Frame& frame, const std::string& path)
{
    if (frame.kind == orvel::Frame::Kind::kBgr) {
        writeBgrPng(frame.bytes.data(), frame.width, frame.height, path);
        return;
    }
    tjhandle tj = tjInitDecompress();
    if (tj == nullptr) {
        throw std::runtime_error("cannot decode the frame: TurboJPEG could not start");
    }
    // Destroys the decoder on return and on each throw below; the error text is copied into the
    // exception before that happens.
    std::unique_ptr<void, int (*)(tjhandle)> guard(tj, tjDestroy);
    int width = 0, height = 0, subsampling = 0, colorspace = 0;
    // The size comes from the JPEG's own header, not from the frame's fields, and sets both the
    // buffer and the row length below.
    if (tjDecompressHeader3(tj, frame.bytes.data(), static_cast<unsigned long>(frame.bytes.size()), &width, &height,
                            &subsampling, &colorspace) != 0) {
        throw std::runtime_error(std::string("the frame is not a JPEG TurboJPEG can read: ") + tjGetErrorStr2(tj));
    }
    // Three bytes a pixel without padding, the layout writeBgrPng() expects: 1920 x 1080 needs
    // 6,220,800 bytes.
    std::vector<unsigned char> bgr(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3);
    // The fast DCT trades a little accuracy for speed.
    if (tjDecompress2(tj, frame.bytes.data(), static_cast<unsigned long>(frame.bytes.size()), bgr.data(), width,
                      width * 3, height, TJPF_BGR, TJFLAG_FASTDCT) != 0) {
        throw std::runtime_error(std::string("cannot decode the frame: ") + tjGetErrorStr2(tj));
    }
    writeBgrPng(bgr.data(), width, height, path);
}

SnapshotKind snapshotKindOf(const std::string& path)
{
    // Without a dot find_last_of() gives npos, which min() turns into the path's length, so "shot"
    // has an empty extension and is refused below. "a.b.PNG" gives ".PNG", then ".png".
    std::string extension = path.substr(std::min(path.size(), path.find_last_of('.')));
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (extension == ".png") {
        return SnapshotKind::kPng;
    }
    if (extension == ".jpg" || extension == ".jpeg") {
        return SnapshotKind::kJpeg;
    }
    throw UsageError("--snapshot saves a .png or a .jpg (.jpeg) file (got '" + path + "')");
}

void writeSnapshot(const orvel::Frame& frame, const std::string& path)
{
    // The name is checked before anything else, so an unsupported extension throws UsageError
    // without creating a file.
    if (snapshotKindOf(path) == SnapshotKind::kPng) {
        writePngSnapshot(frame, path);
        return;
    }
    // Declared out here because the span below may point into it until the file is written. For a
    // frame that is already JPEG it stays empty and the camera's bytes are saved without a second,
    // lossy encoding.
    std::vector<unsigned char> compressed;
    std::span<const std::uint8_t> jpeg = frame.bytes;
    if (frame.kind == orvel::Frame::Kind::kBgr) {
        tjhandle tj = tjInitCompress();
        if (tj == nullptr) {
            throw std::runtime_error("cannot write " + path + ": TurboJPEG could not start");
        }
        std::unique_ptr<void, int (*)(tjhandle)> guard(tj, tjDestroy);
        // Starting from null makes TurboJPEG allocate the output itself, which is why it is
        // released with tjFree(). Quality 95 with 4:4:4 sampling keeps colour at full resolution.
        unsigned char* out = nullptr;
        unsigned long size = 0;
        if (tjCompress2(tj, frame.bytes.data(), frame.width, frame.width * 3, frame.height, TJPF_BGR, &out, &size,
                        TJSAMP_444, 95, 0) != 0) {
            tjFree(out);
            throw std::runtime_error("cannot write " + path + ": " + tjGetErrorStr2(tj));
        }
        compressed.assign(out, out + size);
        tjFree(out);
        jpeg = compressed;
    }
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "wb"));
    if (!file) {
        throw std::runtime_error("cannot write " + path + ": " + std::strerror(errno));
    }
    // The flush is tried only after a complete fwrite(); a short write or a failed flush both end
    // in the error below.
    if (std::fwrite(jpeg.data(), 1, jpeg.size(), file.get()) != jpeg.size() || std::fflush(file.get()) != 0) {
        throw std::runtime_error("cannot write " + path + ": " + std::strerror(errno));
    }
}

}  // namespace devicectl
