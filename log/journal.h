// The journal's stream protocol, as far as the logger needs it: whether a
// descriptor is the journal's stream socket, and the syslog priority prefix
// the journal reads from the start of each line.
#pragma once

#include <string_view>

#include "log/log.h"

namespace ostrel::log {

// Whether `fd` is the stream that `journal_stream` (the value of the
// JOURNAL_STREAM variable, "DEVICE:INODE" in decimal, or null) names: the
// service manager sets it for a process whose output it connects to the
// journal, and a child that inherited the variable but not the descriptor
// (its output redirected) sees another device or inode.
bool is_journal_stream(int fd, const char* journal_stream);

// "<3>" for errors, "<4>" warnings, "<6>" info, "<7>" debug and trace,
// "<2>" for panic and fatal records.
std::string_view syslog_prefix(Level level);

}  // namespace ostrel::log
