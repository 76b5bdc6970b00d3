/*
 * Keeps an Xvfb server running for the life of an XvfbDisplay and turns its screen into packed
 * 8-bit BGR pixels. The constructor starts the server through CliProcess and waits on a pipe for
 * the display number that becomes display_. With -fbdir the server keeps its screen in a file
 * under dir_, so capture() maps and decodes that file instead of connecting as an X client. The
 * destructor ends the server with SIGTERM and reaps it through finish().
 */
#include "xvfb_display.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include "platform/unique_fd.h"

namespace ovtest {
namespace {

// The XWD file header: 25 big-endian 32-bit fields, then the window's name
// up to header_size, then ncolors colour entries of 12 bytes, then the pixels.
enum XwdField {
    // Values are indexes of 32-bit words, not byte offsets: kPixmapWidth (4) starts at byte 16.
    kHeaderSize = 0,
    kFileVersion = 1,
    kPixmapFormat = 2,
    kPixmapWidth = 4,
    kPixmapHeight = 5,
    kByteOrder = 7,
    kBitsPerPixel = 11,
    kBytesPerLine = 12,
    kRedMask = 14,
    kGreenMask = 15,
    kBlueMask = 16,
    kNColors = 19,
    kFieldCount = 25,
};
constexpr std::uint32_t kXwdVersion = 7;
constexpr std::uint32_t kZPixmap = 2;
constexpr std::size_t kXwdColorSize = 12;

std::uint32_t bigEndian32(const std::uint8_t* p)
{
    // Each byte is widened before the shift, since a promoted int would overflow at << 24 for
    // bytes of 0x80 and up.
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

// One channel of a pixel value as 8 bits.
std::uint8_t channel(std::uint32_t value, std::uint32_t mask)
{
    // An empty mask has no set bit to stop the shift loop below.
    if (mask == 0) {
        return 0;
    }
    int shift = 0;
    while (((mask >> shift) & 1) == 0) {
        ++shift;
    }
    int bits = 0;
    // The limit of 32 stops the count for a mask that reaches the top bit; 0xFF00 gives shift 8
    // and bits 8.
    while (shift + bits < 32 && ((mask >> (shift + bits)) & 1) != 0) {
        ++bits;
    }
    const std::uint32_t v = (value & mask) >> shift;
    // Wide channels lose their low bits; narrow ones are scaled so that their maximum becomes 255.
    // With 5 bits, 31 gives 255 and 16 gives 131.
    return static_cast<std::uint8_t>(bits >= 8 ? v >> (bits - 8) : v * 255 / ((1u << bits) - 1));
}

// A read-only mapping of a whole file.
class MappedFile {
public:
    explicit MappedFile(const std::string& path)
    {
        const ov::platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        struct stat st { };
        if (!fd || ::fstat(fd.get(), &st) != 0) {
            throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
        }
        size_ = static_cast<std::size_t>(st.st_size);
        // The mapping outlives the descriptor, which closes when the constructor returns. mmap
        // refuses a length of 0, so an empty file ends in the throw below.
        void* p = ::mmap(nullptr, size_, PROT_READ, MAP_SHARED, fd.get(), 0);
        if (p == MAP_FAILED) {
            throw std::runtime_error("cannot map " + path + ": " + std::strerror(errno));
        }
        data_ = static_cast<const std::uint8_t*>(p);
    }
    // Runs only for a completed constructor, so data_ is a real mapping here.
    ~MappedFile() { ::munmap(const_cast<std::uint8_t*>(data_), size_); }
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    const std::uint8_t* data() const { return data_; }
    std::size_t size() const { return size_; }

private:
    const std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace

XvfbDisplay::XvfbDisplay(int width, int height)
{
    // The server writes its display number into this pipe once it takes
    // clients; the write end goes to the server (no close-on-exec).
    int fds[2];
    if (::pipe(fds) != 0) {
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    }
    ov::platform::UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
    ::fcntl(readEnd.get(), F_SETFD, FD_CLOEXEC);
    // The server inherits the write end under the same number, which is why that number can be
    // passed to -displayfd. -noreset keeps the server from resetting when its last client leaves.
    server_ = std::make_unique<CliProcess>(
        std::vector<std::string>{kServer, "-displayfd", std::to_string(writeEnd.get()), "-screen", "0",
                                 std::to_string(width) + "x" + std::to_string(height) + "x24", "-fbdir", dir_.str(),
                                 "-nolisten", "tcp", "-noreset"});
    // With the parent's copy closed, a server that dies early gives end of file on readEnd instead
    // of using up the 20 seconds.
    writeEnd.reset();

    std::string number;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The number may arrive in pieces, and only the newline shows it is whole: "1" could be the
    // start of "12\n".
    while (number.empty() || number.back() != '\n') {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{readEnd.get(), POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            break;
        }
        char buffer[16];
        const ssize_t n = ::read(readEnd.get(), buffer, sizeof buffer);
        if (n <= 0) {
            break;  // the server ended
        }
        number.append(buffer, static_cast<std::size_t>(n));
    }
    // Timeout, poll error and early end of the server all arrive here. finish() comes before
    // reset() because it collects the status and error text for the message.
    if (number.empty() || number.back() != '\n') {
        server_->signal(SIGTERM);
        const CliProcess::Result r = server_->finish(std::chrono::seconds(5));
        server_.reset();
        throw std::runtime_error("Xvfb did not start (status " + std::to_string(r.status) + "): " + r.err);
    }
    // "99\n" becomes ":99".
    number.pop_back();
    display_ = ":" + number;
}

XvfbDisplay::~XvfbDisplay()
{
    if (server_) {
        server_->signal(SIGTERM);
        // Drains the output while waiting, and falls back to SIGKILL after 10 seconds.
        server_->finish(std::chrono::seconds(10));
    }
}

Screenshot XvfbDisplay::capture() const
{
    const std::string path = (dir_.path() / "Xvfb_screen0").string();
    const MappedFile file(path);
    const std::uint8_t* data = file.data();
    // 25 fields of 4 bytes make 100 bytes, checked before the header is read.
    if (file.size() < kFieldCount * 4) {
        throw std::runtime_error(path + " is too short for an XWD header");
    }
    std::uint32_t header[kFieldCount];
    for (int i = 0; i < kFieldCount; ++i) {
        header[i] = bigEndian32(data + i * 4);
    }
    const std::uint32_t bitsPerPixel = header[kBitsPerPixel];
    if (header[kFileVersion] != kXwdVersion || header[kPixmapFormat] != kZPixmap ||
        (bitsPerPixel != 32 && bitsPerPixel != 24)) {
        throw std::runtime_error(path + ": not a 24- or 32-bit ZPixmap XWD image");
    }
    Screenshot shot;
    shot.width = static_cast<int>(header[kPixmapWidth]);
    shot.height = static_cast<int>(header[kPixmapHeight]);
    const std::size_t bytesPerLine = header[kBytesPerLine];
    // kHeaderSize already counts the window name. A 160-byte header with 256 colours puts the
    // pixels at 160 + 256 * 12 = 3232.
    const std::size_t pixels = header[kHeaderSize] + std::size_t{header[kNColors]} * kXwdColorSize;
    // Rows may carry padding, so only a line too short for its pixels is refused: 640 pixels at 32
    // bits need 2560 bytes. The second test compares the end of the last row with the mapped size.
    if (bytesPerLine < static_cast<std::size_t>(shot.width) * bitsPerPixel / 8 ||
        pixels + bytesPerLine * static_cast<std::size_t>(shot.height) > file.size()) {
        throw std::runtime_error(path + ": the pixels do not fit the file");
    }
    // XWD uses 0 for least significant byte first; this is the order of pixel bytes, while the
    // header stays big-endian.
    const bool lsbFirst = header[kByteOrder] == 0;
    const std::size_t bytesPerPixel = bitsPerPixel / 8;
    shot.bgr.resize(static_cast<std::size_t>(shot.width) * static_cast<std::size_t>(shot.height) * 3);
    for (int y = 0; y < shot.height; ++y) {
        const std::uint8_t* row = data + pixels + bytesPerLine * static_cast<std::size_t>(y);
        for (int x = 0; x < shot.width; ++x) {
            const std::uint8_t* p = row + bytesPerPixel * static_cast<std::size_t>(x);
            std::uint32_t value = 0;
            for (std::size_t b = 0; b < bytesPerPixel; ++b) {
                // Bytes 33 22 11 00 (hex), least significant first, give 0x00112233; a red mask of
                // 0xFF0000 then picks 0x11.
                value |= std::uint32_t{p[lsbFirst ? b : bytesPerPixel - 1 - b]} << (8 * b);
            }
            // Output rows have no padding, so the index uses the width and not bytesPerLine.
            std::uint8_t* out = &shot.bgr[(static_cast<std::size_t>(y) * shot.width + x) * 3];
            out[0] = channel(value, header[kBlueMask]);
            out[1] = channel(value, header[kGreenMask]);
            out[2] = channel(value, header[kRedMask]);
        }
    }
    return shot;
}

}  // namespace ovtest
