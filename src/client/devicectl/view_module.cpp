#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "command_line.h"
#include "stream_settings.h"
#include "view_command.h"

namespace devicectl {

const char* const kViewHelp = R"(NAME
    orvel-devicectl view - show a camera's live stream in a window

SYNOPSIS
    orvel-devicectl [--json] view [DEVICE] [--size WxH] [--format MJPEG]
                                  [--fps N] [--strict]

DESCRIPTION
    Opens DEVICE (the only camera when left out), streams it at --size
    (default 640x480) and shows the decoded frames in a window, the rate of
    frames shown in its top-left corner. Esc, closing the window or Ctrl-C
    ends it; then a summary follows (with --json one object: device, width,
    height, frames, seconds, fps, ended). --format, --fps and --strict work
    as for stream: a size the camera does not list is warned about (with
    --strict refused), and --fps only checks the camera's rate.

    Needs a display (DISPLAY or WAYLAND_DISPLAY).

EXIT STATUS
    0 when the user ended the view; 1 when it could not start (no display,
    lease busy, camera missing, ...) or the camera went away; 2 for a usage
    error.
)";

namespace {

constexpr const char* kModuleName = "orvel-devicectl-view.so";

// Where the module may be: beside this program (the build tree, a copy
// installed with it) or in its library folder. Both are as trusted as the
// program itself: it is admitted only from root-owned folders.
std::vector<std::filesystem::path> moduleCandidates()
{
    std::error_code error;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) {
        return {};
    }
    const std::filesystem::path folder = self.parent_path();
    return {folder / kModuleName, folder / OV_DEVICECTL_MODULE_DIR / kModuleName};
}

}  // namespace

int runViewModule(const Context& ctx, const std::vector<std::string>& words)
{
    // The module parses the words again; this first reading only has to know
    // the options the viewer takes, so that --help and a usage error answer
    // without loading it.
    const CommandLine line(words, streamSettingOptions(), streamSettingFlags());
    if (line.has("--help")) {
        std::cout << kViewHelp;
        return 0;
    }
    std::string reasons;
    for (const std::filesystem::path& candidate : moduleCandidates()) {
        if (!std::filesystem::exists(candidate)) {
            continue;
        }
        // Never closed: its code may still be on the stack of an exception.
        void* module = dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (module == nullptr) {
            reasons += std::string(" ") + dlerror();
            continue;
        }
        using Entry = int (*)(const Context*, const std::vector<std::string>*);
        const auto entry = reinterpret_cast<Entry>(dlsym(module, "orvel_devicectl_view"));
        if (entry == nullptr) {
            reasons += " " + candidate.string() + " has no entry point";
            continue;
        }
        return entry(&ctx, &words);
    }
    throw std::runtime_error(std::string("view is not available: ") + kModuleName +
                             (reasons.empty() ? " is not installed beside orvel-devicectl" : ":" + reasons));
}

}  // namespace devicectl
