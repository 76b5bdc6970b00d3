#pragma once
// Lines of the crash library on standard output and standard error. Each line
// goes out whole with one writev(2) and its newline, so it is flushed when the
// call returns and never interleaved with another thread's line.

#include <initializer_list>
#include <string_view>

namespace crash {

// Writes `parts` and a newline to `fd`. Signal-safe: no allocation, no lock.
// Any thread, any context.
void writeConsoleLine(int fd, std::initializer_list<std::string_view> parts);

// Flushes the C stream of `fd` (stdout or stderr) first, so the line comes
// after what the program printed through it, then writes as above. Not in
// signal context (the flush takes the stream's lock). Any thread.
void printConsoleLine(int fd, std::initializer_list<std::string_view> parts);

}  // namespace crash
