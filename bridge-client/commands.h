// The relay server's command lines: recognising and parsing PLUMB and UNPLUMB.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ostrel::bridge {

struct command {
  std::string command;     // "PLUMB" or "UNPLUMB"
  std::string upstream;    // the relay address, as the server wrote it
  std::string downstream;  // the data source address; empty for UNPLUMB
};

// The two patterns, matched against a whole line as read (line feed
// included): case-sensitive, anchored at the start only.
//   regexpPlumb   "^PLUMB.+TO"   PLUMB, at least one byte, then TO
//   regexpUnplumb "^UNPLUMB FROM"
bool regexpPlumb(std::string_view line);
bool regexpUnplumb(std::string_view line);

// Fields are taken by position after splitting at every single space (the
// trailing line feeds removed, a carriage return kept). nullopt when the line
// has too few fields to carry the command.
std::optional<command> parsePlumb(std::string_view line);
std::optional<command> parseUnplumb(std::string_view line);

}  // namespace ostrel::bridge
