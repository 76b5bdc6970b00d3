#pragma once
// XvfbDisplay: a private X server (Xvfb) for a test that opens windows, on a
// display number the server picks itself (-displayfd), with one screen whose
// framebuffer Xvfb keeps in a file (-fbdir): an XWD image, mapped here to
// read the screen's pixels without another tool.
//
// Thread rules: one thread at a time.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cli_process.h"
#include "support/temp_dir.h"

namespace ovtest {

// The screen's pixels, packed rows of blue, green, red bytes.
struct Screenshot {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> bgr;

    const std::uint8_t* at(int x, int y) const { return &bgr[(static_cast<std::size_t>(y) * width + x) * 3]; }
};

class XvfbDisplay {
public:
    static constexpr const char* kServer = "/usr/bin/Xvfb";

    // Starts Xvfb with one width x height x 24 screen and waits until it
    // takes clients. Throws std::runtime_error (with the server's output)
    // when it cannot.
    XvfbDisplay(int width, int height);
    // Ends the server (SIGTERM) and waits for it.
    ~XvfbDisplay();

    XvfbDisplay(const XvfbDisplay&) = delete;
    XvfbDisplay& operator=(const XvfbDisplay&) = delete;

    // The DISPLAY value: ":N".
    const std::string& display() const { return display_; }
    // The screen as it is now. Throws std::runtime_error for a framebuffer
    // file this reader does not understand.
    Screenshot capture() const;

private:
    vcamtest::TempDir dir_;
    std::unique_ptr<CliProcess> server_;
    std::string display_;
};

}  // namespace ovtest
