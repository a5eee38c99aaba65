// Arbitrary argument vectors (split at NUL bytes) through the parser.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "flag/flag.h"

// Registers one flag of each type, so each conversion can be reached, and traps when a result
// breaks a rule of parse().
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Starts with one empty argument, so three NUL bytes make four arguments and empty input makes
  // one.
  std::vector<std::string> args(1);
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.emplace_back();
    } else {
      args.back().push_back(static_cast<char>(data[i]));
    }
  }
  bool b = false;
  std::string s;
  std::int64_t n = 0;
  ostrel::flag::FlagSet set("fuzz");
  set.Bool(&b, "b", false, "a boolean");
  set.String(&s, "s", "def", "a string");
  set.Int(&n, "n", 7, "an integer");
  std::string diagnostics;
  const auto outcome = set.parse(args, diagnostics);
  // The rest is a tail of args and cannot be longer.
  if (outcome == ostrel::flag::FlagSet::Outcome::Ok && set.rest().size() > args.size()) __builtin_trap();
  // Searched for anywhere, because Invalid puts its complaint ahead of the usage.
  if (outcome != ostrel::flag::FlagSet::Outcome::Ok && diagnostics.find("Usage of fuzz:\n") == std::string::npos) {
    __builtin_trap();
  }
  return 0;
}
