#pragma once
// The systemd journal as a destination of the daemon's lines, next to its
// log files: under systemd, `journalctl -u com.orvel.device-helper` then
// shows what the files hold, each entry with its priority, the daemon's
// identifier and, where the line names a camera, the camera's device id as a
// field of its own (`journalctl ORVEL_DEVICE_ID=04fc:5a01:SERIAL`).
//
// Entries go over the journal's native socket (sd_journal_sendv), one
// datagram per line: nothing is buffered in the process, and a journal that
// is not there costs one failed send per line.
//
// Thread rules: every function may be called from any thread.

#include <string>
#include <string_view>

namespace ov::platform {

// The field that carries a line's device id.
inline constexpr const char* kJournalDeviceIdField = "ORVEL_DEVICE_ID";

// Whether standard error is a stream of the journal: systemd names that
// stream ("DEVICE:INODE") in JOURNAL_STREAM when it connects a service's
// output to the journal, and it is the sign that the service runs under
// systemd with its output going there. Call before standard error is
// redirected.
bool standardErrorIsJournal();

// The first device id named in `text`: four lower-case hexadecimal digits, a
// colon, four more, and, after another colon, the serial up to the first
// white space, quote, comma, semicolon or closing bracket. The digits must
// stand alone (not be part of "0x04fc" or a longer word). Empty when there is
// none.
std::string_view findDeviceId(std::string_view text);

// Sends one entry: MESSAGE=`message`, PRIORITY=`priority` (syslog's LOG_*
// values), SYSLOG_IDENTIFIER=com.orvel.device-helper, the sending thread's
// TID, and ORVEL_DEVICE_ID when the message names a device. False when the
// journal did not take it.
bool sendToJournal(int priority, std::string_view message);

}  // namespace ov::platform
