/*
 * Creates a unique directory that lives as long as its object, and makes JPEG test pictures with
 * TurboJPEG. The bytes written to disk are also returned, so a test can compare a received frame
 * with its source file.
 */
#include "support/temp_dir.h"

#include <turbojpeg.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include <fmt/format.h>

namespace vcamtest {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/vcam-test-XXXXXX";
  // mkdtemp replaces the six X in place, so the pattern holds the real path afterwards.
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // With an error code remove_all reports failure without throwing, which a destructor must not
  // do.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::vector<std::vector<uint8_t>> writeJpegFiles(const std::filesystem::path& dir, int count, int width, int height,
                                                 const std::string& prefix) {
  tjhandle encoder = tjInitCompress();
  std::vector<std::vector<uint8_t>> files;
  std::vector<uint8_t> rgb(size_t(width) * height * 3);
  for (int n = 0; n < count; ++n) {
    // The seed depends only on n, so every run produces the same pictures.
    uint32_t state = 0x9E3779B9u * static_cast<uint32_t>(n + 1);
    for (size_t i = 0; i < rgb.size(); ++i) {
      state = state * 1664525u + 1013904223u;
      // A horizontal gradient plus noise of 0 to 15. For width 640, column 320 and n = 1 it is 127
      // / 2 = 63 plus noise.
      rgb[i] = static_cast<uint8_t>((i / 3 % width) * 255 / width / (n % 3 + 1) + (state >> 28));
    }
    unsigned char* out = nullptr;
    unsigned long size = 0;
    if (tjCompress2(encoder, rgb.data(), width, 0, height, TJPF_RGB, &out, &size, TJSAMP_422, 70 + n % 20, 0) != 0)
      throw std::runtime_error("tjCompress2 failed");
    files.emplace_back(out, out + size);
    tjFree(out);
    std::ofstream(dir / fmt::format("{}{:03}.jpg", prefix, n), std::ios::binary)
        .write(reinterpret_cast<const char*>(files.back().data()), static_cast<std::streamsize>(size));
  }
  tjDestroy(encoder);
  return files;
}

bool jpegSize(const std::vector<uint8_t>& jpeg, int& width, int& height) {
  tjhandle decoder = tjInitDecompress();
  int sub = 0, space = 0;
  bool ok = tjDecompressHeader3(decoder, jpeg.data(), jpeg.size(), &width, &height, &sub, &space) == 0;
  if (ok) {
    // Decodes all pixels too, since a valid header alone would not reveal damaged data.
    std::vector<uint8_t> rgb(size_t(width) * height * 3);
    ok = tjDecompress2(decoder, jpeg.data(), jpeg.size(), rgb.data(), width, 0, height, TJPF_RGB, 0) == 0;
  }
  tjDestroy(decoder);
  return ok;
}

}  // namespace vcamtest
