/*
 * Keeps the log lines libusb emits for attached contexts in one process-wide list that a test can
 * search afterwards. recordLog installs recordLine as the callback; recordLine appends,
 * recordedLines copies out the matches and clearRecordedLog empties the list, with one mutex
 * guarding each access. Attached contexts share the list, so a test that wants only its own lines
 * clears it first.
 */
#include "libusb_log_recorder.h"

#include <cstdio>
#include <mutex>

namespace libusb_test {

namespace {

std::mutex g_mutex;
std::vector<std::string> g_lines;  // guarded by g_mutex

void LIBUSB_CALL recordLine(libusb_context*, enum libusb_log_level, const char* line)
{
    std::string text = line;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
    // The text is trimmed before the lock is taken, so the mutex covers only the append.
    std::lock_guard lock(g_mutex);
    g_lines.push_back(std::move(text));
}

}  // namespace

void recordLog(libusb_context* context)
{
    libusb_set_option(context, LIBUSB_OPTION_LOG_LEVEL, LIBUSB_LOG_LEVEL_WARNING);
    libusb_set_log_cb(context, &recordLine, LIBUSB_LOG_CB_CONTEXT);
}

std::vector<std::string> recordedLines(const std::string& text)
{
    std::lock_guard lock(g_mutex);
    std::vector<std::string> found;
    for (const std::string& line : g_lines) {
        if (line.find(text) != std::string::npos) {
            found.push_back(line);
        }
    }
    return found;
}

void clearRecordedLog()
{
    std::lock_guard lock(g_mutex);
    g_lines.clear();
}

std::string libusbLine(libusb_log_level level, const char* function, const std::string& text)
{
    const char* name = level == LIBUSB_LOG_LEVEL_ERROR     ? "error"
                       : level == LIBUSB_LOG_LEVEL_WARNING ? "warning"
                                                           : "info";
    return std::string("libusb: ") + name + " [" + function + "] " + text;
}

std::string pointerText(const void* pointer)
{
    char text[32];
    std::snprintf(text, sizeof text, "%p", pointer);
    return text;
}

}  // namespace libusb_test
