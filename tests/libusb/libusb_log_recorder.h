#pragma once

// libusb's own log, as a test reads it: the lines libusb hands to the
// per-context log callback of the contexts attached here. Any thread.

#include <libusb-1.0/libusb.h>

#include <string>
#include <vector>

namespace libusb_test {

// Sets the context's log level to warnings and errors and records every line
// libusb logs for it from now on.
void recordLog(libusb_context* context);

// The recorded lines that contain `text`, in order, without the trailing
// newline ("libusb: warning [usbi_hotplug_exit] ORVEL helper ...").
std::vector<std::string> recordedLines(const std::string& text);

void clearRecordedLog();

// The line libusb writes for a message of ours: "libusb: <level> [<function>] <text>".
std::string libusbLine(libusb_log_level level, const char* function, const std::string& text);

// printf's "%p" of a pointer, as libusb prints it.
std::string pointerText(const void* pointer);

}  // namespace libusb_test
