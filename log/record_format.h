// The two text forms of one log record.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "log/log.h"

namespace ostrel::log {

// Local time as 2026-07-20T08:36:11+02:00, or with Z when the offset is zero.
std::string rfc3339_local(std::chrono::system_clock::time_point t);

// time=... level=... msg=... name=value...\n, appended to `out`.
void format_plain(std::string& out, Level level, std::string_view msg, const std::vector<Field>& fields,
                  std::string_view time);

// The coloured form; `stamp` is what goes between the square brackets.
std::string format_terminal(Level level, std::string_view msg, const std::vector<Field>& fields,
                            std::string_view stamp);

}  // namespace ostrel::log
