#include "bridge-client/commands.h"

#include <vector>

namespace ostrel::bridge {
namespace {

std::vector<std::string_view> splitFields(std::string_view line) {
  while (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  std::vector<std::string_view> tokens;
  std::size_t start = 0;
  for (;;) {
    std::size_t space = line.find(' ', start);
    if (space == std::string_view::npos) {
      tokens.push_back(line.substr(start));
      return tokens;
    }
    tokens.push_back(line.substr(start, space - start));
    start = space + 1;
  }
}

}  // namespace

bool regexpPlumb(std::string_view line) {
  constexpr std::string_view kWord = "PLUMB";
  // TO may start no earlier than one byte after the word.
  return line.starts_with(kWord) && line.find("TO", kWord.size() + 1) != std::string_view::npos;
}

bool regexpUnplumb(std::string_view line) { return line.starts_with("UNPLUMB FROM"); }

std::optional<command> parsePlumb(std::string_view line) {
  auto tokens = splitFields(line);
  if (tokens.size() < 4) return std::nullopt;
  return command{"PLUMB", std::string(tokens[3]), std::string(tokens[1])};
}

std::optional<command> parseUnplumb(std::string_view line) {
  auto tokens = splitFields(line);
  if (tokens.size() < 3) return std::nullopt;
  return command{"UNPLUMB", std::string(tokens[2]), ""};
}

}  // namespace ostrel::bridge
