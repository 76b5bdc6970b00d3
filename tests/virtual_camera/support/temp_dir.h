// A temporary directory for a test, removed with its content; and JPEG
// files to feed a camera's directory source.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace vcamtest {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

// Writes `count` distinct JPEGs of `width` x `height` named prefix000.jpg,
// prefix001.jpg, ... and returns their bytes in that order.
std::vector<std::vector<uint8_t>> writeJpegFiles(const std::filesystem::path& dir, int count, int width, int height,
                                                 const std::string& prefix = "frame");

// JPEG decoding for checks: width, height, or false if it does not decode.
bool jpegSize(const std::vector<uint8_t>& jpeg, int& width, int& height);

}  // namespace vcamtest
